; The Windows installer of Tarvio Bridge: a per-user install (no administrator rights) into
; %LOCALAPPDATA%\Programs\Tarvio Bridge, a Start-menu entry, start at login through the
; user's Run key, and an uninstaller. The settings and the log (%LOCALAPPDATA%\TarvioBridge)
; belong to the user and are never touched. /S installs and uninstalls silently.
;   makensis -DVERSION=1.2.3 -DEXE=path\to\tarvio-bridge.exe -DREADME=README.md
;            -DICON=path\to\program.ico -DOUTFILE=tarvio-bridge-setup.exe tarvio-bridge.nsi

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!ifdef SIGN_SCRIPT
  ; The uninstaller is written inside this installer: it is signed before it goes in.
  !uninstfinalize '"${SIGN_SCRIPT}" "%1"' = 0
!endif
!include "LogicLib.nsh"

!define PRODUCT "Tarvio Bridge"
!define EXE_NAME "tarvio-bridge.exe"
; The program holds this mutex while it runs; the tray window answers WM_CLOSE by quitting.
!define RUNNING_MUTEX "TarvioBridgeRunning"
!define TRAY_WINDOW_CLASS "TarvioBridgeTrayWnd"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\TarvioBridge"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The user's own files, which neither an upgrade nor the uninstaller touches.
!define USER_DATA "$LOCALAPPDATA\TarvioBridge"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Tarvio"
VIAddVersionKey "LegalCopyright" "Copyright (C) 2026 Tarvio Bridge developers. All rights reserved."

; The program's own icon on the installer, the uninstaller and their windows.
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"

!define MUI_WELCOMEPAGE_TITLE "${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT} ${VERSION} for you (no administrator rights needed).$\r$\n$\r$\n\
${PRODUCT} lets the Tarvio web application in your browser use this computer's sound devices and serial \
ports. It runs in the background with an icon in the notification area of the taskbar.$\r$\n$\r$\n\
Setup puts the program into your own programs folder, adds it to the Start menu and starts it at every \
login. A copy that is running is closed first; your settings are kept.$\r$\n$\r$\n\
Click Next to continue."
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT} now"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be removed from the following folder. Your settings \
and log stay in ${USER_DATA}."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The last word of the uninstaller: what stays behind and where (not shown with /S).
!define MUI_FINISHPAGE_TITLE "${PRODUCT} has been removed"
!define MUI_FINISHPAGE_TEXT "${PRODUCT} has been removed from your computer.$\r$\n$\r$\n\
Your settings and the log stay in ${USER_DATA} (state.json, bridge.log), for a later \
installation. Delete that folder if you do not need them any more.$\r$\n$\r$\n\
Click Finish to close this wizard."
!insertmacro MUI_UNPAGE_FINISH
!insertmacro MUI_LANGUAGE "English"

; Ends a running copy so its files can be replaced or removed: first politely (the tray
; window's WM_CLOSE runs the program's normal shutdown), then by force (a console-mode copy
; has no window), each time waiting for the running mutex to go. Aborts when it stays.
!macro StopRunningCopy un
Function ${un}StopRunningCopy
  Call ${un}IsRunning
  Pop $0
  ${If} $0 == 0
    Return
  ${EndIf}
  DetailPrint "Stopping the running ${PRODUCT}..."
  FindWindow $1 "${TRAY_WINDOW_CLASS}"
  ${If} $1 <> 0
    SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    Push 100
    Call ${un}WaitUntilStopped
    Pop $0
    ${If} $0 == 0
      Return
    ${EndIf}
  ${EndIf}
  nsExec::Exec 'taskkill /F /IM ${EXE_NAME}'
  Pop $0
  Push 50
  Call ${un}WaitUntilStopped
  Pop $0
  ${If} $0 <> 0
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running and could not be stopped. Close it and try again." /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
FunctionEnd

; Pushes 1 while the program's mutex exists, else 0.
Function ${un}IsRunning
  Push $2
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r2'
  ${If} $2 P<> 0
    System::Call 'kernel32::CloseHandle(p r2)'
    StrCpy $2 1
  ${Else}
    StrCpy $2 0
  ${EndIf}
  Exch $2
FunctionEnd

; Takes a count of 100 ms steps from the stack; pushes 0 once the program is gone, else 1.
Function ${un}WaitUntilStopped
  Exch $3
  ${DoWhile} $3 > 0
    Call ${un}IsRunning
    Pop $4
    ${If} $4 == 0
      StrCpy $3 0
      Exch $3
      Return
    ${EndIf}
    Sleep 100
    IntOp $3 $3 - 1
  ${Loop}
  StrCpy $3 1
  Exch $3
FunctionEnd
!macroend
!insertmacro StopRunningCopy ""
!insertmacro StopRunningCopy "un."

Section "Install"
  SetShellVarContext current
  Call StopRunningCopy
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  File "/oname=README.md" "${README}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "${SHORTCUT}" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${EXE_NAME}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Tarvio"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${EXE_NAME}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.StopRunningCopy
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\README.md"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DetailPrint "Your settings and log stay in ${USER_DATA}."
SectionEnd
