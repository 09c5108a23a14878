// Resource identifiers shared by the resource script and the launcher's code.
#pragma once

#define IDR_MAINFRAME 128
#define IDD_DOWNLOAD 129
#define IDC_DOWNLOAD_MESSAGE 1000
#define IDC_DOWNLOAD_PROGRESS 1001
#define IDC_DOWNLOAD_STATUS 1002
#define IDS_UPDATE_FAILED 101
#define IDS_DOWNLOADING 102
#define IDS_DOWNLOAD_STATUS 103
#define IDS_DOWNLOAD_STATUS_NO_LENGTH 104
