#pragma once

// The application object (Yx::AppObject, Yx::WinApp, Yx::afxGetApp) is
// declared with the recent-file list it holds.
#include "Host/app/RecentFileList.h"
