; The Windows installer of Vantro: vantro-VERSION-setup.exe, made by make-installer (called by
; scripts/package --windows) with these defines:
;   VERSION    the release, e.g. 3.5
;   STAGE      the folder that holds what is installed, as it is installed
;   FILES      the generated list of SetOutPath and File lines of STAGE
;   UNFILES    the generated list of Delete and RMDir lines that remove exactly those files
;   SIZE_KB    the size of STAGE in KiB (for the list of installed programs)
;   OUTFILE    the installer to write
;
; It installs for every user into Program Files\Vantro: the window programs with the Qt, libusb
; and C++ runtime DLLs beside them, cli\ with vantro-cli.exe and only the DLLs it needs (the
; folder that goes on the PATH, so that no Qt DLL is found through the PATH by other programs),
; the README, the licences and the WinUSB driver INF; Start-menu entries for all users; an
; uninstaller that removes exactly what was installed. An installed version, older or the same,
; is first removed by its own uninstaller and the new one goes into its folder. /S installs (and
; uninstalls) silently with the defaults.

Unicode true
Target amd64-unicode
; COMPRESSOR (makensis -DCOMPRESSOR=zlib) only for installers that tests make and throw away.
!ifdef COMPRESSOR
SetCompressor ${COMPRESSOR}
!else
SetCompressor /SOLID lzma
!endif
RequestExecutionLevel admin
ManifestSupportedOS all

!include LogicLib.nsh
!include WinMessages.nsh
!include StrFunc.nsh
${StrStr}
${UnStrStr}
${UnStrRep}

!define PRODUCT "Vantro"
!define PUBLISHER "The Vantro developers"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Vantro"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=1033 ProductName "${PRODUCT}"
VIAddVersionKey /LANG=1033 ProductVersion "${VERSION}"
VIAddVersionKey /LANG=1033 FileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 FileDescription "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 CompanyName "${PUBLISHER}"
VIAddVersionKey /LANG=1033 LegalCopyright "Copyright ${PUBLISHER}; see licences\README.txt"

; The folder of an installed version, found in its uninstall entry; empty when there is none.
Var installed

Page components
Page directory SkipWhenInstalled
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetRegView 64
  SetShellVarContext all
  ReadRegStr $installed HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $installed != ""
  ${AndIf} ${FileExists} "$installed\uninstall.exe"
    StrCpy $INSTDIR $installed
  ${Else}
    StrCpy $installed ""
  ${EndIf}
FunctionEnd

; An installed version is replaced where it is: no folder to choose.
Function SkipWhenInstalled
  ${If} $installed != ""
    Abort
  ${EndIf}
FunctionEnd

Section "Vantro (the window, the emulated window and vantro-cli)" SectionPrograms
  SectionIn RO
  ${If} $installed != ""
    ; Its own uninstaller knows what it installed (its files, its entries, its PATH entry);
    ; _?= runs it in place and waits for it, and keeps it, so it is removed here.
    DetailPrint "Removing the installed version in $installed"
    ClearErrors
    ExecWait '"$installed\uninstall.exe" /S _?=$installed' $0
    ${If} ${Errors}
    ${OrIf} $0 != 0
      MessageBox MB_OK|MB_ICONSTOP "The installed version in $installed could not be removed (status $0)." /SD IDOK
      Abort
    ${EndIf}
    Delete "$installed\uninstall.exe"
  ${EndIf}

  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vantro.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Vantro.lnk" "$INSTDIR\vantro.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Vantro (emulated device).lnk" \
    "$INSTDIR\vantro-emulated.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Vantro station.lnk" "$INSTDIR\vantro-station.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\README.lnk" "$INSTDIR\README.txt"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall Vantro.lnk" "$INSTDIR\uninstall.exe"
SectionEnd

Section "vantro-cli on the PATH (for every user)" SectionPath
  ; The system's Path value, as it is stored (REG_EXPAND_SZ, with its %...% unexpanded). A value
  ; longer than this installer's strings is not touched: cut, it would be written back short.
  ClearErrors
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  StrLen $1 $0
  StrLen $2 "$INSTDIR\cli"
  IntOp $1 $1 + $2
  IntOp $1 $1 + 3
  ${If} ${Errors}
  ${OrIf} $1 >= ${NSIS_MAX_STRLEN}
    DetailPrint "The system's PATH is too long to change here: add $INSTDIR\cli to it yourself."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The system's PATH is too long for this installer to change safely. Add $INSTDIR\cli to it yourself to run vantro-cli from any prompt." /SD IDOK
    Return
  ${EndIf}
  ${StrStr} $2 ";$0;" ";$INSTDIR\cli;"
  ${If} $2 == ""
    ${If} $0 == ""
      StrCpy $0 "$INSTDIR\cli"
    ${Else}
      StrCpy $3 $0 1 -1
      ${If} $3 == ";"
        StrCpy $0 "$0$INSTDIR\cli"
      ${Else}
        StrCpy $0 "$0;$INSTDIR\cli"
      ${EndIf}
    ${EndIf}
    WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $0
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
  ${EndIf}
  ; Taken out again by the uninstaller.
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CliOnPath" 1
  DetailPrint "vantro-cli is on the PATH ($INSTDIR\cli) of programs started from now on."
SectionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "Uninstall"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CliOnPath"
  ${If} $0 = 1
    Call un.RemoveCliFromPath
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}\Vantro.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vantro (emulated device).lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Vantro station.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\README.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall Vantro.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  ; Exactly the installed files, then their folders where empty: nothing that someone put
  ; beside them is removed.
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Takes the one entry $INSTDIR\cli out of the system's Path (any case), keeping the rest as it is.
Function un.RemoveCliFromPath
  ClearErrors
  ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
  StrLen $1 $0
  StrLen $2 "$INSTDIR\cli"
  IntOp $1 $1 + $2
  IntOp $1 $1 + 3
  ${If} ${Errors}
  ${OrIf} $1 >= ${NSIS_MAX_STRLEN}
    DetailPrint "The system's PATH is too long to change here: take $INSTDIR\cli out yourself."
    MessageBox MB_OK|MB_ICONEXCLAMATION "The system's PATH is too long for this uninstaller to change safely. Take $INSTDIR\cli out of it yourself." /SD IDOK
    Return
  ${EndIf}
  ${UnStrStr} $2 ";$0;" ";$INSTDIR\cli;"
  ${If} $2 == ""
    Return
  ${EndIf}
  ${UnStrRep} $0 ";$0;" ";$INSTDIR\cli;" ";"
  ; The two ends that were added for the search.
  StrCpy $0 $0 "" 1
  StrCpy $0 $0 -1
  WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $0
  SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
FunctionEnd
