; Per-user installer of the Windows agent (NSIS 3, 64-bit). No administrator rights: everything
; goes to the user's own folders and HKCU.
;
; Defines from the build (cmake/PackageWindows.cmake): VERSION (x.y.z), STAGE (folder with
; dovrin.exe, locales\ and certs\), OUTFILE, NMH_NAME, GECKO_EXT_ID, CHROMIUM_EXT_ID.
;
; Registers: the "dv" URL scheme and the .zem file type under HKCU\Software\Classes, the browser
; extension's host for Chrome, Edge and Firefox (manifests in the program folder, named by each
; browser's NativeMessagingHosts key), the Run value that starts the agent with the session, and
; the Uninstall entry. The uninstaller removes all of that and the program, never the data
; directory; when documents are still stored there it says so before going on.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "LogicLib.nsh"

!define PRODUCT "Dovrin"
!define PUBLISHER "Tolvaro AG"
!define CLASSES "Software\Classes"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Dovrin"
!define SETTINGS_KEY "Software\Tolvaro AG\Dovrin\Settings"
!define CHROME_HOSTS "Software\Google\Chrome\NativeMessagingHosts"
!define EDGE_HOSTS "Software\Microsoft\Edge\NativeMessagingHosts"
!define FIREFOX_HOSTS "Software\Mozilla\NativeMessagingHosts"
!define ZEM_CLASS "Dovrin.zem"
; Written by the agent at start-up: its documents open from the Internet Explorer application
; object without the attachment prompt.
!define ATTACHMENT_KEY "Software\Microsoft\Windows\Shell\AttachmentExecute\{0002DF01-0000-0000-C000-000000000046}"
; Roaming application data, where the agent keeps its data directory unless a setting names
; another known folder.
!define FOLDERID_RoamingAppData "{3EB685DB-65F9-4CF6-A03A-E3EF65729F3D}"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Dovrin"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "${PUBLISHER}"
VIAddVersionKey "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey "FileVersion" "${VERSION}.0"
VIAddVersionKey "ProductVersion" "${VERSION}.0"
VIAddVersionKey "LegalCopyright" "${PUBLISHER}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; --- The running agent --------------------------------------------------------------------------
; Files of a running agent cannot be replaced or removed, and ending it could cut an upload short:
; the user quits it first. The agent holds the named mutex "Dovrin" while it runs.
!macro AgentRunningCheck un
Function ${un}AgentRunningCheck
  retry:
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Dovrin") p .r0'
    ${If} $0 P<> 0
      System::Call 'kernel32::CloseHandle(p r0)'
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "Dovrin is running. Quit it from its menu in the notification area (after your documents are closed), then choose Retry." \
        /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Quit
    ${EndIf}
FunctionEnd
!macroend
!insertmacro AgentRunningCheck ""
!insertmacro AgentRunningCheck "un."

; --- Installation ---------------------------------------------------------------------------------

; $0: a path; answers it with every backslash doubled, for a JSON string (Windows paths hold no
; quotation marks or control characters).
Function JsonPath
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 ""
  StrCpy $3 0
  loop:
    StrCpy $2 $0 1 $3
    StrCmp $2 "" done
    StrCmp $2 "\" 0 +2
      StrCpy $2 "\\"
    StrCpy $1 "$1$2"
    IntOp $3 $3 + 1
    Goto loop
  done:
  StrCpy $0 $1
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Writes a host manifest: $R0 the file, $R1 the JSON of the program's path, $R2 the member and
; value that name the callers.
Function WriteManifest
  FileOpen $9 $R0 w
  FileWrite $9 '{$\r$\n'
  FileWrite $9 '  "name": "${NMH_NAME}",$\r$\n'
  FileWrite $9 '  "description": "Dovrin desktop agent",$\r$\n'
  FileWrite $9 '  "path": "$R1",$\r$\n'
  FileWrite $9 '  "type": "stdio",$\r$\n'
  FileWrite $9 '  $R2$\r$\n'
  FileWrite $9 '}$\r$\n'
  FileClose $9
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call AgentRunningCheck
FunctionEnd

Section "Dovrin"
  SetOutPath "$INSTDIR"
  File "${STAGE}/dovrin.exe"
  File /r "${STAGE}/locales"
  SetOutPath "$INSTDIR\certs"
  File "${STAGE}/certs/cacert.pem"
  SetOutPath "$INSTDIR"

  ; The browser extension's host.
  Push "$INSTDIR\dovrin.exe"
  Call JsonPath
  Pop $R1
  CreateDirectory "$INSTDIR\nmh\chromium"
  CreateDirectory "$INSTDIR\nmh\firefox"
  StrCpy $R0 "$INSTDIR\nmh\chromium\${NMH_NAME}.json"
  StrCpy $R2 '"allowed_origins": ["chrome-extension://${CHROMIUM_EXT_ID}/"]'
  Call WriteManifest
  StrCpy $R0 "$INSTDIR\nmh\firefox\${NMH_NAME}.json"
  StrCpy $R2 '"allowed_extensions": ["${GECKO_EXT_ID}"]'
  Call WriteManifest
  WriteRegStr HKCU "${CHROME_HOSTS}\${NMH_NAME}" "" "$INSTDIR\nmh\chromium\${NMH_NAME}.json"
  WriteRegStr HKCU "${EDGE_HOSTS}\${NMH_NAME}" "" "$INSTDIR\nmh\chromium\${NMH_NAME}.json"
  WriteRegStr HKCU "${FIREFOX_HOSTS}\${NMH_NAME}" "" "$INSTDIR\nmh\firefox\${NMH_NAME}.json"

  ; "dv:" links and .zem files.
  WriteRegStr HKCU "${CLASSES}\dv" "" "URL:Dovrin document link"
  WriteRegStr HKCU "${CLASSES}\dv" "URL Protocol" ""
  WriteRegStr HKCU "${CLASSES}\dv\shell\open\command" "" '"$INSTDIR\dovrin.exe" "%1"'
  WriteRegStr HKCU "${CLASSES}\.zem" "" "${ZEM_CLASS}"
  WriteRegStr HKCU "${CLASSES}\.zem" "Content Type" "application/x-dovrin-zem"
  WriteRegStr HKCU "${CLASSES}\${ZEM_CLASS}" "" "Document server edit request"
  WriteRegStr HKCU "${CLASSES}\${ZEM_CLASS}\shell\open\command" "" '"$INSTDIR\dovrin.exe" "%1"'

  ; The resident agent starts with the user's session.
  WriteRegStr HKCU "${RUN_KEY}" "Dovrin" '"$INSTDIR\dovrin.exe"'

  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\dovrin.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; Explorer picks the new associations up.
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

; --- Uninstallation -------------------------------------------------------------------------------

Function un.onInit
  SetShellVarContext current
  Call un.AgentRunningCheck
FunctionEnd

; Answers the agent's data directory: "Dovrin" in the known folder its setting
; AppDataDirFolderId names (the user's, then the machine's), by default roaming application data.
Function un.DataDirectory
  Push $0
  Push $1
  Push $2
  ReadRegStr $0 HKCU "${SETTINGS_KEY}" "AppDataDirFolderId"
  ${If} $0 == ""
    ReadRegStr $0 HKLM "${SETTINGS_KEY}" "AppDataDirFolderId"
  ${EndIf}
  ${If} $0 == ""
    StrCpy $0 "${FOLDERID_RoamingAppData}"
  ${EndIf}
  StrCpy $2 ""
  System::Call 'shell32::SHGetKnownFolderPath(g r0, i 0, p 0, *p .r1) i .r0'
  ${If} $0 = 0
    System::Call 'kernel32::lstrcpynW(w .r2, p r1, i ${NSIS_MAX_STRLEN})'
    System::Call 'ole32::CoTaskMemFree(p r1)'
  ${EndIf}
  ${If} $2 == ""
    StrCpy $2 "$APPDATA"
  ${EndIf}
  StrCpy $0 "$2\Dovrin"
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; $0: the documents folder; answers how many documents are stored there (a folder with
; metadata.json): the agent has not finished them, so their edits or locks may not be on the
; server yet.
Function un.StoredDocuments
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $3 0
  FindFirst $1 $2 "$0\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
    ${AndIf} ${FileExists} "$0\$2\metadata.json"
      IntOp $3 $3 + 1
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
  StrCpy $0 $3
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Deletes a registry key only while its command still starts this installation's program, so a
; registration another program made since stays.
!macro DeleteOwnClass key
  ReadRegStr $1 HKCU "${CLASSES}\${key}\shell\open\command" ""
  ${If} $1 == '"$INSTDIR\dovrin.exe" "%1"'
    DeleteRegKey HKCU "${CLASSES}\${key}"
  ${EndIf}
!macroend

Section "Uninstall"
  Call un.DataDirectory
  Pop $0
  Push "$0\Documents"
  Call un.StoredDocuments
  Pop $1
  ${If} $1 > 0
    DetailPrint "$1 document(s) not yet finished by Dovrin are kept in $0\Documents."
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION \
      "Dovrin still keeps $1 document(s) in$\r$\n$0\Documents$\r$\nwhose edits or locks may not be on the server yet.$\r$\n$\r$\nThey are not deleted: open them again with Dovrin before uninstalling, or copy your edits from there.$\r$\n$\r$\nChoose OK to uninstall Dovrin and keep them, or Cancel to stop." \
      /SD IDOK IDOK keep
    SetErrorLevel 3
    Quit
    keep:
  ${EndIf}

  DeleteRegValue HKCU "${RUN_KEY}" "Dovrin"
  DeleteRegValue HKCU "${ATTACHMENT_KEY}" "Dovrin.Document.1"
  !insertmacro DeleteOwnClass "dv"
  !insertmacro DeleteOwnClass "${ZEM_CLASS}"
  ReadRegStr $1 HKCU "${CLASSES}\.zem" ""
  ${If} $1 == "${ZEM_CLASS}"
    DeleteRegKey HKCU "${CLASSES}\.zem"
  ${EndIf}
  DeleteRegKey HKCU "${CHROME_HOSTS}\${NMH_NAME}"
  DeleteRegKey HKCU "${EDGE_HOSTS}\${NMH_NAME}"
  DeleteRegKey HKCU "${FIREFOX_HOSTS}\${NMH_NAME}"
  ; The agent's settings and stored proxy credentials.
  DeleteRegKey HKCU "Software\Tolvaro AG\Dovrin"
  DeleteRegKey /ifempty HKCU "Software\Tolvaro AG"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"

  Delete "$INSTDIR\dovrin.exe"
  RMDir /r "$INSTDIR\locales"
  RMDir /r "$INSTDIR\certs"
  RMDir /r "$INSTDIR\nmh"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd
