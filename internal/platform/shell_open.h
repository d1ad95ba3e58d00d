#pragma once

// What the desktop manager asks of the desktop for its page: an address opened in the user's
// default browser, a text file opened in the text editor, and a folder chosen in the standard
// folder dialog. Each starts a program with an argument list, never through a shell, so no
// text of the page can become a command.
//
// On Windows these are rundll32.exe "url.dll,FileProtocolHandler", notepad.exe, explorer.exe
// and a Windows Forms dialog run by PowerShell; here the programs are settings (below), so that a
// desktop's own tools, or a test's stand-ins, take their place.

#include <string>

#include "internal/errors/error.h"
#include "internal/settings/settings.h"

namespace scanlume::platform {

// Opens an address in the default browser: run with the address as its one argument.
inline constexpr settings::Setting kURLOpener{"SCANLUME_URL_OPENER", "xdg-open"};
// Opens a text file: run with the file's path as its one argument.
inline constexpr settings::Setting kTextOpener{"SCANLUME_TEXT_OPENER", "xdg-open"};
// Opens a folder in the file manager: run with the folder's path as its one argument.
inline constexpr settings::Setting kFolderOpener{"SCANLUME_FOLDER_OPENER", "xdg-open"};
// Shows the folder dialog, called as zenity is: "--file-selection", "--directory", the title,
// and "--filename=<folder>/" when the initial folder exists (the initial folder is also in the
// environment variable CORVEL_MANAGER_PICKER_INITIAL); it writes the chosen folder to standard
// output and ends with status 0, ends with kFolderPickerCancelled when the user cancels, or
// writes its failure to standard error and ends with another status. zenity also ends with
// kFolderPickerCancelled when it cannot open the display (DISPLAY) or loses it, so that status
// counts as a Cancel only while the display can be reached. It runs with LC_CTYPE=C.UTF-8 (and
// the desktop's language), and what it writes is taken as UTF-8.
inline constexpr settings::Setting kFolderPicker{"SCANLUME_FOLDER_PICKER", "zenity"};
inline constexpr int kFolderPickerCancelled = 1;

// The dialog's title, and what tells a picker to choose a folder.
inline constexpr std::string_view kFolderPickerTitle =
    "Выберите папку для дополнительной резервной копии";
// The failure of a dialog that could not show, before its cause.
inline constexpr std::string_view kFolderDialogNotShown = "не удалось открыть окно выбора папки: ";

// Starts the opener with the address; the start error, if any. Not waited for.
Result<void> openInBrowser(const std::string& url);
// Starts the text opener with the file; the start error, if any. Not waited for.
Result<void> openInTextEditor(const std::string& path);
// Starts the folder opener with the folder; the start error, if any. Not waited for.
Result<void> openInFolderViewer(const std::string& path);

struct FolderChoice {
  std::string path;  // trimmed; empty when cancelled
  bool cancelled = false;
};

// Shows the folder dialog and waits for it, without a time-out. The picker's standard error,
// trimmed, when it fails and wrote one; else the start or exit failure; kFolderDialogNotShown
// and the display's failure when the dialog could not show.
Result<FolderChoice> pickFolder(const std::string& initialFolder);

}  // namespace scanlume::platform
