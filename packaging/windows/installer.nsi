; The Windows installer: a per-user installation that needs no administrator
; rights, a Start-menu entry, an uninstaller and an entry in the list of
; installed programs. Built by the Windows build (cmake/installer.cmake):
;   makensis -DVERSION=1.0.0 -DEXE=... -DICON=... -DLICENSE=... -DOUTFILE=... installer.nsi
; Silent: "setup.exe /S" installs, "uninstall.exe /S" removes.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!define NAME "Tavorinex Finder"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${NAME}"

Name "${NAME}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
; Programs of the user alone live here on Windows 7 and later.
InstallDir "$LOCALAPPDATA\Programs\${NAME}"
LicenseData "${LICENSE}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${NAME}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${NAME} setup"
VIAddVersionKey "CompanyName" "Tavorinex"
VIAddVersionKey "LegalCopyright" "Tavorinex"

Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

; A running copy of the program holds its file, which then can be neither
; replaced nor deleted: "tavorinex-finder.exe --quit" (PROGRAM) asks it to end,
; then the installed file is tried for writing, 40 times 250 ms apart. Still
; locked, the setup or removal ends here, before it has changed anything.
!macro QUIT_RUNNING PREFIX
Function ${PREFIX}QuitRunning
  Pop $2
  IfFileExists "$INSTDIR\tavorinex-finder.exe" 0 done
  ExecWait '"$2" --quit'
  StrCpy $1 0
  retry:
    ClearErrors
    FileOpen $0 "$INSTDIR\tavorinex-finder.exe" a
    IfErrors 0 unlocked
    IntOp $1 $1 + 1
    IntCmp $1 40 locked
    Sleep 250
    Goto retry
  unlocked:
    FileClose $0
  done:
    Return
  locked:
    MessageBox MB_OK|MB_ICONSTOP "${NAME} is still running, and its file $INSTDIR\tavorinex-finder.exe cannot be changed. Close its page, wait half a minute (or end it in Task Manager), then try again." /SD IDOK
    SetErrorLevel 2
    Quit
FunctionEnd
!macroend
!insertmacro QUIT_RUNNING ""
!insertmacro QUIT_RUNNING "un."

Section "Install"
  ; The new program asks: it speaks to a running copy of any version.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tavorinex-finder.exe" "${EXE}"
  Push "$PLUGINSDIR\tavorinex-finder.exe"
  Call QuitRunning
  SetOutPath "$INSTDIR"
  File "/oname=tavorinex-finder.exe" "${EXE}"
  File "/oname=tavorinex-finder.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\tavorinex-finder.exe" "" "$INSTDIR\tavorinex-finder.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tavorinex"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tavorinex-finder.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Uninstall"
  Push "$INSTDIR\tavorinex-finder.exe"
  Call un.QuitRunning
  ClearErrors
  Delete "$INSTDIR\tavorinex-finder.exe"
  IfErrors 0 +4
    MessageBox MB_OK|MB_ICONSTOP "${NAME} is still running, and its file $INSTDIR\tavorinex-finder.exe cannot be deleted. Close its page, wait half a minute (or end it in Task Manager), then try again." /SD IDOK
    SetErrorLevel 2
    Quit
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$INSTDIR\tavorinex-finder.ico"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The addresses the user added (%APPDATA%\Tavorinex Finder) stay, as
  ; settings do when a program is removed.
SectionEnd
