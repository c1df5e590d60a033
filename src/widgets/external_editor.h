// Editing a text in the user's own editor: the text goes into a private
// temporary file, the editor runs on the terminal (the screen hands the
// terminal over and takes it back, terminal/screen.h), and the file's text
// comes back.
//
// The editor is $VISUAL, else $EDITOR, else "vi". Its value is split at
// spaces into the program and its arguments ("emacs -nw"), and the file's
// path is the last argument; no shell ever reads it, so nothing in the value
// or the path is expanded or run.
//
// Loop task only (it uses the screen).
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "terminal/screen.h"

namespace ruvo::widgets {

// The editor's command words from the values of VISUAL and EDITOR (nullptr
// or blank when unset).
std::vector<std::string> EditorCommand(const char* visual, const char* editor);

// Writes `text` to a new file of mode 0600 in $TMPDIR (else /tmp), runs the
// editor from the environment on it through `screen`, and returns the file's
// text then, less one final line break (editors add one). The file is
// removed afterwards. Fails, leaving the caller's text as it was, when the
// editor cannot be run ("cannot run vi: No such file or directory") or ends
// with a status other than 0 ("the editor ended with status 1").
Result<std::string> EditInEditor(terminal::Screen& screen, const std::string& text);

}  // namespace ruvo::widgets
