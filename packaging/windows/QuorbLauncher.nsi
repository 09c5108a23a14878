; The QuorbLauncher installer for 64-bit Windows: a per-machine install of the launcher, its
; Start-menu shortcut, the client's folder that every user's run writes the parameter file into,
; the entry of "Installed apps" and the uninstaller. Built by packaging/windows/make-package, which
; defines:
;   QUORB_SETTINGS  the build's package.nsh: QUORB_VERSION (four numbers), QUORB_DISPLAY_VERSION
;                   (with the operator's suffix), QUORB_DISPLAY_NAME, QUORB_PUBLISHER (and
;                   QUORB_RESOURCE_PUBLISHER for the version resource)
;   QUORB_LAUNCHER  the QuorbLauncher.exe to install (already signed when the build signs)
;   QUORB_ICON      the launcher's icon
;   QUORB_OUTFILE   where the installer is written
;   QUORB_SIGN      (only when the build signs) a command that signs the program named after it in place
; Every /S run is silent: messages then take their /SD answer and end the run with an exit code.

Unicode true
; A machine with only 64-bit Windows programs (or only wine64) runs no 32-bit installer.
Target amd64-unicode
SetCompressor /SOLID lzma

!include "${QUORB_SETTINGS}"
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorbLauncher"
; The folder of the file the launcher downloads LauncherParam.ini into on every run, whoever runs it.
!define CLIENT_FOLDER "$PROGRAMFILES64\Korvimbale"
; The Users group by its well-known SID: its name is translated on other languages' Windows.
!define USERS_SID "*S-1-5-32-545"
; SYSTEM, Administrators, and whoever creates a folder in the folder concerned.
!define SYSTEM_SID "*S-1-5-18"
!define ADMINS_SID "*S-1-5-32-544"
!define CREATOR_OWNER_SID "*S-1-3-0"
; The machine's folder of the launcher ($APPDATA once the context is "all": ProgramData), and in
; it the folder where each user whose own folders have names that the ANSI code page cannot
; write (and no short names) gets a folder of their own.
!define DATA_FOLDER "$APPDATA\QuorbLauncher"
!define USERS_FOLDER "$APPDATA\QuorbLauncher\Users"
; ERROR_ELEVATION_REQUIRED and ERROR_INSTALL_FAILURE, as Windows installers report them.
!define EXIT_NOT_ADMIN 740
!define EXIT_FAILED 1603

Name "${QUORB_DISPLAY_NAME}"
OutFile "${QUORB_OUTFILE}"
InstallDir "$PROGRAMFILES64\QuorbLauncher"
; An update installs where the last install went.
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ManifestDPIAware true
BrandingText "${QUORB_DISPLAY_NAME} ${QUORB_DISPLAY_VERSION}"

!ifdef QUORB_SIGN
  ; The uninstaller is signed before it is packed into the installer, the installer once written.
  !uninstfinalize '${QUORB_SIGN} "%1"' = 0
  !finalize '${QUORB_SIGN} "%1"' = 0
!endif

VIProductVersion "${QUORB_VERSION}"
VIFileVersion "${QUORB_VERSION}"
VIAddVersionKey /LANG=0 "ProductName" "QuorbLauncher"
VIAddVersionKey /LANG=0 "ProductVersion" "${QUORB_DISPLAY_VERSION}"
VIAddVersionKey /LANG=0 "FileVersion" "${QUORB_VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "QuorbLauncher Setup"
VIAddVersionKey /LANG=0 "CompanyName" "${QUORB_RESOURCE_PUBLISHER}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Copyright (C) ${QUORB_RESOURCE_PUBLISHER}"
VIAddVersionKey /LANG=0 "OriginalFilename" "QuorbLauncherSetup-${QUORB_VERSION}.exe"

!define MUI_ICON "${QUORB_ICON}"
!define MUI_UNICON "${QUORB_ICON}"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
; The launcher's own languages; the system's language picks one, English otherwise.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Korean"
!insertmacro MUI_LANGUAGE "SimpChinese"

LangString NotAdmin ${LANG_ENGLISH} "${QUORB_DISPLAY_NAME} is installed for all users of this computer: run its setup as an administrator."
LangString NotAdmin ${LANG_KOREAN} "${QUORB_DISPLAY_NAME}은(는) 이 컴퓨터의 모든 사용자를 위해 설치됩니다. 관리자 권한으로 설치를 실행하십시오."
LangString NotAdmin ${LANG_SIMPCHINESE} "${QUORB_DISPLAY_NAME} 将为此计算机的所有用户安装：请以管理员身份运行安装程序。"
LangString NoClientFolder ${LANG_ENGLISH} "Cannot make ${CLIENT_FOLDER}\LauncherParam.ini writable for the computer's users."
LangString NoClientFolder ${LANG_KOREAN} "${CLIENT_FOLDER}\LauncherParam.ini 파일을 이 컴퓨터의 사용자가 쓸 수 있게 만들 수 없습니다."
LangString NoClientFolder ${LANG_SIMPCHINESE} "无法使此计算机的用户可以写入 ${CLIENT_FOLDER}\LauncherParam.ini。"
LangString NoUsersFolder ${LANG_ENGLISH} "Cannot make ${USERS_FOLDER} a folder where each of the computer's users may keep a folder of their own."
LangString NoUsersFolder ${LANG_KOREAN} "${USERS_FOLDER} 폴더를 이 컴퓨터의 각 사용자가 자신의 폴더를 둘 수 있는 폴더로 만들 수 없습니다."
LangString NoUsersFolder ${LANG_SIMPCHINESE} "无法使 ${USERS_FOLDER} 成为此计算机的每个用户都可以在其中保留自己的文件夹的文件夹。"

!macro RequireAdmin
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "admin"
    MessageBox MB_OK|MB_ICONSTOP "$(NotAdmin)" /SD IDOK
    SetErrorLevel ${EXIT_NOT_ADMIN}
    Quit
  ${EndIf}
!macroend

; Runs icacls with `ARGS`; a failure ends the install with the text `MESSAGE`.
!macro Icacls ARGS MESSAGE
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" ${ARGS}'
  Pop $0
  ${If} $0 != 0
    DetailPrint "icacls: $0"
    MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}
!macroend

; Ends the install with the text `MESSAGE` unless `FOLDER` is a folder itself, no link or junction:
; what the steps after it do there would be done to the folder that a link leads to.
!macro RequirePlainFolder FOLDER MESSAGE
  System::Call 'kernel32::GetFileAttributesW(w "${FOLDER}") i .r0'
  ; FILE_ATTRIBUTE_DIRECTORY (16) without FILE_ATTRIBUTE_REPARSE_POINT (1024); none is -1.
  IntOp $1 $0 & 1040
  ${If} $1 != 16
    DetailPrint "${FOLDER}: attributes $0"
    MessageBox MB_OK|MB_ICONSTOP "${MESSAGE}" /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro RequireAdmin
FunctionEnd

Section "QuorbLauncher"
  SetOutPath "$INSTDIR"
  File "/oname=QuorbLauncher.exe" "${QUORB_LAUNCHER}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; A standard user's run replaces the content of LauncherParam.ini, which the last user or an
  ; elevated run may have written: the Users group may read and write that one file, and nothing
  ; else of the client's. Rights on the folder would be inherited by the client's own programs,
  ; which every user, administrators too, then starts: any one user could replace them.
  CreateDirectory "${CLIENT_FOLDER}"
  ${IfNot} ${FileExists} "${CLIENT_FOLDER}\LauncherParam.ini"
    FileOpen $0 "${CLIENT_FOLDER}\LauncherParam.ini" w
    FileClose $0
  ${EndIf}
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "${CLIENT_FOLDER}\LauncherParam.ini" /grant ${USERS_SID}:(R,W)'
  Pop $0
  ${If} $0 != 0
    DetailPrint "icacls: $0"
    MessageBox MB_OK|MB_ICONSTOP "$(NoClientFolder)" /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
    Abort
  ${EndIf}

  ; A user whose temporary or local application data folder has a name that the ANSI code page
  ; cannot write, and no short name, gets a folder in Users that the launcher makes for them:
  ; every user may create a folder there and read its attributes and owner, which the launcher
  ; checks, but not list, rename or remove a folder, and each folder is its creator's alone. Both
  ; levels belong to Administrators, whoever made them first (a user may create folders in
  ; ProgramData before the install), and take nothing from ProgramData. Their access lists are
  ; set anew as a whole: /reset drops every entry of the list (a user who made a level first may
  ; have given themselves one, which /grant:r, replacing only the entries of the accounts it
  ; names, would keep), and the grants that follow, with inheritance removed, are all that is left.
  ; The launcher checks the lists too, and uses no folder there that another user may change.
  ; A user may also have put a link or junction at either name, to have the grants below made on
  ; a folder it leads to: icacls acts on the name itself (/L), and each level, once nobody else
  ; may replace it, must be a folder itself before anything is made in it or granted on it.
  CreateDirectory "${DATA_FOLDER}"
  !insertmacro Icacls '"${DATA_FOLDER}" /setowner ${ADMINS_SID} /L' "$(NoUsersFolder)"
  !insertmacro Icacls '"${DATA_FOLDER}" /reset /L' "$(NoUsersFolder)"
  !insertmacro RequirePlainFolder "${DATA_FOLDER}" "$(NoUsersFolder)"
  CreateDirectory "${USERS_FOLDER}"
  !insertmacro Icacls '"${USERS_FOLDER}" /setowner ${ADMINS_SID} /L' "$(NoUsersFolder)"
  !insertmacro Icacls '"${USERS_FOLDER}" /reset /L' "$(NoUsersFolder)"
  !insertmacro RequirePlainFolder "${USERS_FOLDER}" "$(NoUsersFolder)"
  !insertmacro Icacls '"${DATA_FOLDER}" /L /inheritance:r /grant:r ${SYSTEM_SID}:(OI)(CI)F ${ADMINS_SID}:(OI)(CI)F ${USERS_SID}:RX' "$(NoUsersFolder)"
  !insertmacro Icacls '"${USERS_FOLDER}" /L /inheritance:r /grant:r ${SYSTEM_SID}:(OI)(CI)F ${ADMINS_SID}:(OI)(CI)F ${CREATOR_OWNER_SID}:(OI)(CI)(IO)F ${USERS_SID}:(AD,X,RA,RC,S)' "$(NoUsersFolder)"

  CreateShortcut "$SMPROGRAMS\Korvimbale.lnk" "$INSTDIR\QuorbLauncher.exe" "" "$INSTDIR\QuorbLauncher.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${QUORB_DISPLAY_NAME}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${QUORB_DISPLAY_VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${QUORB_PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\QuorbLauncher.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  ; What a deployment tool runs and waits for: _?= (last, unquoted) runs the uninstaller where it
  ; lies until it is done, where /S alone hands over to a copy in the temporary folder at once.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S _?=$INSTDIR'
  ; There is nothing to change or repair: "Installed apps" offers only the removal.
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  !insertmacro RequireAdmin
FunctionEnd

; Only what the installer put there: the client's folder, its files and its registration stay.
Section "Uninstall"
  Delete "$SMPROGRAMS\Korvimbale.lnk"
  Delete /REBOOTOK "$INSTDIR\QuorbLauncher.exe"
  ; Run in place (_?=), the uninstaller's own file is in use: it and the folder go at the restart.
  Delete /REBOOTOK "$INSTDIR\Uninstall.exe"
  ; Removed only when empty: files someone else put there stay, and so does their folder.
  RMDir /REBOOTOK "$INSTDIR"
  ; The users' own folders stay, and so do the folders that hold them.
  RMDir "${USERS_FOLDER}"
  RMDir "${DATA_FOLDER}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
