// The info batch: one libcurl multi handle drives every request from the
// calling thread; each body is decoded as it arrives.
#include <curl/curl.h>
#include <utf8proc.h>

#include "info/info.h"
#include "mdns/mdns.h"

namespace tf {
namespace {

constexpr auto freshness = std::chrono::seconds(20);
constexpr long timeLimitMs = 2000;
constexpr long maxRedirects = 10;
// libcurl's smallest: its default of 16 KiB per request would dominate the
// memory of a large batch.
constexpr long receiveBuffer = 1024;

struct Transfer {
  Device* device = nullptr;
  std::string url;
  InfoDecoder decoder;
  DecodeStatus status = DecodeStatus::more;
};

// A short count ends the transfer as soon as the first value is decided.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  try {
    t->status = feedInfo(t->decoder, std::string_view(data, n));
  } catch (...) {
    t->status = DecodeStatus::failed;
  }
  return t->status == DecodeStatus::more ? n : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

Easy openRequest(Transfer& t) {
  Easy h(curl_easy_init());
  if (!h) return h;
  CURL* e = h.get();
  bool ok = curl_easy_setopt(e, CURLOPT_URL, t.url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK;
  // Connection, redirects, request and body together.
  ok = ok && curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeLimitMs) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  // Controllers are on the local network: a proxy from the environment is not for them.
  ok = ok && curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBuffer) == CURLE_OK;
  // Each controller is asked once a batch: close at once instead of caching.
  ok = ok && curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  ok = ok && curl_easy_setopt(e, CURLOPT_PRIVATE, &t) == CURLE_OK;
  if (!ok) h.reset();
  return h;
}

// Unicode White_Space.
bool isSpace(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  if (c < 0xA0) return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string trimSpace(std::string_view text) {
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    if (!r.valid || !isSpace(r.value)) break;
    text.remove_prefix(r.size);
  }
  // Back to the start of the last character, which is valid UTF-8 when it is space.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    const Rune r = decodeRune(text.substr(start));
    if (!r.valid || r.size != text.size() - start || !isSpace(r.value)) break;
    text.remove_suffix(r.size);
  }
  return std::string(text);
}

}  // namespace

std::string formatMAC(std::string_view text) {
  if (text.size() != 12) return std::string(text);
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (i > 0) out.push_back(':');
    for (size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c);
    }
  }
  return out;
}

std::string infoURL(std::string_view ip, uint16_t port) {
  std::string url = "http://";
  url.append(ip);
  if (port != 0 && port != 80) url += ":" + std::to_string(port);
  url += "/json/info";
  return url;
}

std::vector<infoTarget> selectInfoTargets(State& st, Clock::time_point now) {
  std::vector<infoTarget> out;
  std::lock_guard lock(st.mu);
  for (auto& [id, d] : st.devices) {
    if (!d->Online || d->IP.empty()) continue;
    if (d->infoAt && now - *d->infoAt <= freshness) continue;
    out.push_back({d.get(), infoURL(d->IP, d->Port)});
  }
  return out;
}

void storeInfo(Device& d, const infoReply& reply, Clock::time_point now) {
  if (!reply.Name.empty()) d.Name = reply.Name;
  d.Version = reply.Ver;
  d.LEDs = reply.LEDs.Count;
  d.infoAt = now;
  d.MAC = formatMAC(reply.MAC);
  d.Product = trimSpace(reply.Brand + " " + reply.Product);
}

void fetchInfo(State& st) {
  std::vector<infoTarget> targets = selectInfoTargets(st, Clock::now());
  if (targets.empty()) return;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return;

  // Transfers do not move: each easy handle keeps a pointer to its own.
  std::vector<Transfer> transfers(targets.size());
  std::vector<Easy> handles(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) {
    transfers[i].device = targets[i].device;
    transfers[i].url = std::move(targets[i].url);
    handles[i] = openRequest(transfers[i]);
    if (handles[i] && curl_multi_add_handle(multi.get(), handles[i].get()) != CURLM_OK) handles[i].reset();
  }

  int running = 0;
  for (;;) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const CURLcode result = msg->data.result;
      // Free the request now rather than with the batch.
      curl_multi_remove_handle(multi.get(), msg->easy_handle);
      if (!t) continue;
      handles[static_cast<size_t>(t - transfers.data())].reset();
      // A write error is the decoder ending the transfer early.
      if (result != CURLE_OK && result != CURLE_WRITE_ERROR) continue;
      std::optional<infoReply> reply = infoResult(t->decoder);
      t->decoder = InfoDecoder();
      if (!reply) continue;
      std::lock_guard lock(st.mu);
      storeInfo(*t->device, *reply, Clock::now());
      ++st.changes;
    }
    if (running == 0) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
  }
  // Remaining handles (only after a multi error) are removed before cleanup.
  for (auto& h : handles) {
    if (h) curl_multi_remove_handle(multi.get(), h.get());
  }
}

}  // namespace tf
