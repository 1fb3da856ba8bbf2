// The HTTP/1.1 GET client of a batch: every request driven by one io_context
// on the calling thread; each reply's head read here, its body framed by
// Beast's parser and handed to the query's reader as it arrives.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <deque>

#include "info/info.h"

namespace tf {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Connection, redirects, request and body together, per document.
constexpr auto timeLimit = std::chrono::seconds(2);
constexpr int maxRedirects = 10;
// A reply head (status line to the empty line) longer than this is unusable.
constexpr size_t maxHead = size_t{16} * 1024;
// One receive buffer for the whole batch: a request keeps only the bytes it
// could not use yet, so a thousand waiting requests cost little memory.
constexpr size_t receiveSize = size_t{16} * 1024;
// "0\r\n\r\n": the shortest end of a chunked body.
constexpr size_t minChunkedEnd = 5;

// Where a request goes, from an address that passed `destination`.
struct Destination {
  tcp::endpoint endpoint;
  std::string request;  // the request head
};

// Only http to a numeric IPv4 address: nothing is resolved, and the rest of
// the program has no use for anything else.
std::optional<Destination> destination(const urls::url_view& url) {
  if (url.scheme_id() != urls::scheme::http || url.host_type() != urls::host_type::ipv4) return std::nullopt;
  uint16_t port = 80;
  if (url.has_port() && !url.port().empty()) {
    port = url.port_number();
    if (port == 0) return std::nullopt;
  }
  const auto ip = url.host_ipv4_address();
  Destination d;
  d.endpoint = tcp::endpoint(asio::ip::address_v4(ip.to_uint()), port);
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  const std::string host = endpointText({ip.to_uint(), port});
  d.request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  return d;
}

// Bytes a URI cannot hold as they are (spaces, controls, non-ASCII, a few
// marks) percent-encoded, as browsers do with a sloppy Location.
std::string escapeLocation(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    const bool plain =
        c > 0x20 && c < 0x7F && std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
  return out;
}

// The Location resolved against the current address; nullopt when either
// cannot be parsed.
std::optional<urls::url> resolveLocation(std::string_view current, std::string_view location) {
  const auto base = urls::parse_uri(current);
  const std::string escaped = escapeLocation(location);
  const auto ref = urls::parse_uri_reference(escaped);
  if (!base || !ref) return std::nullopt;
  urls::url out(*base);
  if (!out.resolve(*ref)) return std::nullopt;
  return out;
}

// The length of the head at the start of `data`, through its empty line;
// 0 while the empty line has not arrived. Lines may end in CRLF or LF alone.
size_t headLength(std::string_view data) {
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    const std::string_view rest = data.substr(nl + 1);
    if (rest.starts_with("\n")) return nl + 2;
    if (rest.starts_with("\r\n")) return nl + 3;
  }
  return 0;
}

// The head as Beast's parser takes it: every line ended by CRLF, and a
// status line without a reason phrase given its separating space.
std::string canonicalHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + 64);
  bool first = true;
  while (!head.empty()) {
    const size_t nl = std::min(head.find('\n'), head.size());
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.append(line);
    // "HTTP/1.1 200"
    if (first && line.size() == 12) out.push_back(' ');
    out.append("\r\n");
    first = false;
    head.remove_prefix(std::min(nl + 1, head.size()));
  }
  return out;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One reply after its head: Beast frames the body (length, chunks or the
// connection's end) and each piece goes to the reader.
struct ReplyParser final : http::basic_parser<false> {
  explicit ReplyParser(BodyReader& r) : reader(r) {
    header_limit(static_cast<std::uint32_t>(2 * maxHead + 2));
    // Only the time limit bounds a body: the reader keeps none of it.
    body_limit(boost::none);
  }
  BodyReader& reader;
  DecodeStatus decoded = DecodeStatus::more;
  unsigned status = 0;
  std::optional<std::string> location;
  bool starved = false;  // the last piece ended inside a chunk header or trailer

  void feed(std::string_view piece) {
    if (decoded != DecodeStatus::more) return;
    try {
      decoded = reader.feed(piece);
    } catch (...) {
      decoded = DecodeStatus::failed;
    }
  }
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, boost::beast::string_view, int, error_code&) override {
    status = static_cast<unsigned>(code);
  }
  void on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                     error_code&) override {
    if (name == http::field::location && !location) location.emplace(value);
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    feed(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    feed(body);
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

struct Batch;

// One document: its requests, one after the other along the redirects.
struct Request {
  Request(Batch& b, const HttpQuery& q, asio::io_context& io) : batch(b), query(q), socket(io), timer(io) {}
  Batch& batch;
  const HttpQuery& query;
  tcp::socket socket;
  // Its own time limit, for a document that waited for a place.
  asio::steady_timer timer;
  bool limited = false;       // counts against the batch's window
  std::string url;            // the address being asked
  asio::ip::address_v4 home;  // every request stays on this address
  int redirects = 0;
  std::string request;                  // the request head while it is sent
  std::string pending;                  // received bytes not used yet
  std::unique_ptr<ReplyParser> parser;  // once the final head has arrived
  std::unique_ptr<BodyReader> reader;   // likewise
  bool ended = false;
};

struct Batch {
  asio::io_context io{1};
  asio::steady_timer deadline{io};
  std::deque<Request> requests;  // stay in place: handlers point at them
  size_t running = 0;
  std::unique_ptr<char[]> receive = std::make_unique<char[]>(receiveSize);
  // The documents asked through a window: requests[nextLimited...] wait for a
  // place, at most `window` of them are open at once.
  size_t nextLimited = 0;
  size_t openLimited = 0;
  size_t window = 0;
  bool starting = false;  // startWaiting runs further up the stack
};

void send(Request& r, Destination to);
void waitReadable(Request& r);
void startWaiting(Batch& b);

// Ends a request: closes its connection and frees what it held; the reader
// is told only when it has read a whole value.
void finish(Request& r) {
  if (r.ended) return;
  r.ended = true;
  const bool read = r.parser && r.parser->decoded == DecodeStatus::done;
  const std::unique_ptr<BodyReader> reader = std::move(r.reader);
  error_code ignored;
  r.socket.close(ignored);
  r.parser.reset();
  std::string().swap(r.request);
  std::string().swap(r.pending);
  if (read && reader->done) reader->done();
  if (r.limited) {
    r.timer.cancel();
    --r.batch.openLimited;
    startWaiting(r.batch);
  }
  if (--r.batch.running == 0) r.batch.deadline.cancel();
}

// A redirect reply: the next request, if the Location stays on http and on
// the controller's own address; anything else ends the document unanswered.
void follow(Request& r, std::string_view location) {
  if (r.redirects == maxRedirects) return finish(r);
  const auto next = resolveLocation(r.url, location);
  if (!next) return finish(r);
  auto to = destination(*next);
  if (!to || to->endpoint.address() != r.home) return finish(r);
  ++r.redirects;
  r.url = next->buffer();
  error_code ignored;
  r.socket.close(ignored);
  r.pending.clear();
  send(r, std::move(*to));
}

// Reads what has arrived: heads (skipping 1xx ones) until the final one,
// then the body. Returns false once the request has ended.
bool readReply(Request& r, std::string_view data, size_t& used) {
  used = 0;
  while (!r.parser) {
    const std::string_view rest = data.substr(used);
    const size_t length = headLength(rest.substr(0, std::min(rest.size(), maxHead + 1)));
    if (length == 0 || length > maxHead) {
      if (rest.size() >= maxHead) finish(r);
      return !r.ended;
    }
    r.reader = std::make_unique<BodyReader>(r.query.reader());
    auto parser = std::make_unique<ReplyParser>(*r.reader);
    error_code ec;
    const std::string head = canonicalHead(rest.substr(0, length));
    parser->put(asio::buffer(head), ec);
    if (ec || !parser->is_header_done()) {
      finish(r);
      return false;
    }
    used += length;
    if (parser->status / 100 == 1 && parser->status != 101) continue;
    if (isRedirect(parser->status) && parser->location) {
      follow(r, *parser->location);
      return false;
    }
    if (r.reader->status) {
      try {
        r.reader->status(parser->status);
      } catch (...) {
        finish(r);
        return false;
      }
    }
    r.parser = std::move(parser);
  }
  ReplyParser& p = *r.parser;
  while (!p.is_done() && p.decoded == DecodeStatus::more && used < data.size()) {
    // Once Beast has asked for more after a last chunk, it takes the rest of
    // the chunked end in one piece of at least 5 bytes ("0\r\n\r\n"): a
    // shorter one trips an assertion of its debug builds. Nothing shorter
    // can end a reply it is still framing.
    if (p.starved && data.size() - used < minChunkedEnd) break;
    error_code ec;
    const size_t n = p.put(asio::buffer(data.substr(used)), ec);
    used += n;
    p.starved = ec == http::error::need_more;
    if (p.starved) break;
    if (ec) {
      finish(r);
      return false;
    }
  }
  if (p.is_done() || p.decoded != DecodeStatus::more) {
    finish(r);
    return false;
  }
  // What is left must be part of a chunk header: bounded like a head.
  if (data.size() - used >= maxHead) {
    finish(r);
    return false;
  }
  return true;
}

void onReadable(Request& r) {
  error_code ec;
  Batch& b = r.batch;
  const size_t n = r.socket.read_some(asio::buffer(b.receive.get(), receiveSize), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return waitReadable(r);
  // The reader has not finished the value yet: whatever follows, the reply
  // is of no use.
  if (ec) return finish(r);
  size_t used = 0;
  if (r.pending.empty()) {
    const std::string_view data(b.receive.get(), n);
    if (!readReply(r, data, used)) return;
    r.pending.assign(data.substr(used));
  } else {
    r.pending.append(b.receive.get(), n);
    if (!readReply(r, r.pending, used)) return;
    r.pending.erase(0, used);
  }
  waitReadable(r);
}

void waitReadable(Request& r) {
  r.socket.async_wait(tcp::socket::wait_read, [&r](const error_code& ec) {
    if (r.ended) return;
    if (ec) return finish(r);
    onReadable(r);
  });
}

void send(Request& r, Destination to) {
  r.request = std::move(to.request);
  r.socket.async_connect(to.endpoint, [&r](const error_code& ec) {
    if (r.ended) return;
    error_code failed = ec;
    if (!failed) r.socket.non_blocking(true, failed);
    if (failed) return finish(r);
    asio::async_write(r.socket, asio::buffer(r.request), [&r](const error_code& wec, size_t) {
      if (r.ended) return;
      if (wec) return finish(r);
      std::string().swap(r.request);
      waitReadable(r);
    });
  });
}

void start(Request& r) {
  const auto url = urls::parse_uri(r.query.url);
  std::optional<Destination> to;
  if (url) to = destination(*url);
  if (!to) return finish(r);
  r.url = r.query.url;
  r.home = to->endpoint.address().to_v4();
  send(r, std::move(*to));
}

// Opens waiting documents while the window has room. A document that ends at
// once frees its place for the loop here rather than a call deeper down.
void startWaiting(Batch& b) {
  if (b.starting) return;
  b.starting = true;
  while (b.openLimited < b.window && b.nextLimited < b.requests.size()) {
    Request& r = b.requests[b.nextLimited++];
    ++b.openLimited;
    r.timer.expires_after(timeLimit);
    r.timer.async_wait([&r](const error_code& ec) {
      if (!ec) finish(r);
    });
    start(r);
  }
  b.starting = false;
}

}  // namespace

void fetchDocuments(std::span<const HttpQuery> queries, std::span<const HttpQuery> limited, size_t inFlight) {
  if (queries.empty() && (limited.empty() || inFlight == 0)) return;
  Batch b;
  b.running = queries.size() + (inFlight == 0 ? 0 : limited.size());
  b.deadline.expires_after(timeLimit);
  b.deadline.async_wait([&b](const error_code& ec) {
    if (ec) return;
    // The documents that waited for a place have time limits of their own.
    for (auto& r : b.requests) {
      if (!r.limited) finish(r);
    }
  });
  for (const auto& q : queries) b.requests.emplace_back(b, q, b.io);
  b.nextLimited = b.requests.size();
  b.window = inFlight;
  if (inFlight > 0) {
    for (const auto& q : limited) b.requests.emplace_back(b, q, b.io).limited = true;
  }
  for (size_t i = 0; i < b.nextLimited; ++i) start(b.requests[i]);
  startWaiting(b);
  // Handlers catch what they can fail at; anything else ends the batch.
  try {
    b.io.run();
  } catch (...) {
  }
}

}  // namespace tf
