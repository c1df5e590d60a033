/*
 * Tests the editor helpers. EditorCommand is checked against pairs of VISUAL and EDITOR values.
 * EditInEditor is run with a shell script as the editor, named by EDITOR, and with TMPDIR pointed
 * into a test directory. ScopedEnv sets each variable for one test and restores it when destroyed,
 * so the process environment is the state these tests change in turn.
 */
#include "widgets/external_editor.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "common/file.h"
#include "terminal/memory_screen.h"
#include "tests/support/temp_dir.h"

namespace ruvo::widgets {
namespace {

// Blank values count as unset: "  " falls through to EDITOR, and two empty strings end at "vi".
// The last case shows shell syntax split at spaces into plain words.
TEST(ExternalEditorTest, CommandFromVisualThenEditorThenVi) {
  struct {
    const char* visual;
    const char* editor;
    std::vector<std::string> words;
  } cases[] = {
      {"nano", "emacs", {"nano"}},
      {nullptr, "emacs -nw", {"emacs", "-nw"}},
      {"  ", "ed", {"ed"}},
      {nullptr, nullptr, {"vi"}},
      {"", "", {"vi"}},
      {"a;rm -rf ~ $(x)", nullptr, {"a;rm", "-rf", "~", "$(x)"}},  // words, never a shell
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EditorCommand(c.visual, c.editor), c.words) << (c.visual ? c.visual : "(unset)");
  }
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into old_ at once, because the pointer returned by getenv may no
    // longer hold it after setenv or unsetenv.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.has_value()) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every use here passes a string
  // literal.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExternalEditorTest, EditedTextComesBackAndTheFileGoes) {
  testing::TempDir dir;
  // The "editor" records what it was given, checks the file's mode, and
  // writes a new text with the final line break editors add.
  const std::string script = dir.Write("edit.sh",
                                       "#!/bin/sh\n"
                                       "printf '%s' \"$1\" > \"$(dirname \"$0\")/arg\"\n"
                                       "cat \"$1\" > \"$(dirname \"$0\")/seen\"\n"
                                       "stat -c %a \"$1\" > \"$(dirname \"$0\")/mode\"\n"
                                       "printf 'line one\\nline two\\n' > \"$1\"\n");
  // The script needs the execute bit to be run directly as the editor command.
  chmod(script.c_str(), 0700);
  // VISUAL is unset so that EDITOR, the script, is the one chosen.
  ScopedEnv visual("VISUAL", nullptr);
  ScopedEnv editor("EDITOR", script.c_str());
  // Puts the temporary file in the test directory, so its name and its removal can be checked.
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  terminal::MemoryScreen screen;

  Result<std::string> edited = EditInEditor(screen, "draft \xE2\x82\xAC");
  ASSERT_TRUE(edited.ok()) << edited.error().message();
  EXPECT_EQ(*edited, "line one\nline two");
  EXPECT_EQ(*ReadFileUpTo(dir.File("seen"), 100), "draft \xE2\x82\xAC");
  EXPECT_EQ(*ReadFileUpTo(dir.File("mode"), 100), "600\n");
  // The arg file was written with printf '%s', so it holds the path with no trailing newline; the
  // mode file above ends in one because stat prints it.
  const std::string path = *ReadFileUpTo(dir.File("arg"), 1000);
  // rfind at position 0 is a prefix test: the file lies in TMPDIR and its name begins with
  // "ruvo-draft-".
  EXPECT_EQ(path.rfind(dir.path() + "/ruvo-draft-", 0), 0u) << path;
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);  // removed
}

TEST(ExternalEditorTest, FailingOrMissingEditorLeavesTheTextAlone) {
  testing::TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  terminal::MemoryScreen screen;
  {
    // The program false exits with status 1.
    ScopedEnv visual("VISUAL", "false");
    Result<std::string> edited = EditInEditor(screen, "keep");
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error().message(), "the editor ended with status 1");
  }
  {
    // Only the first word appears in the error, showing that the value is split and "--wait" is
    // passed as an argument.
    ScopedEnv visual("VISUAL", "/nonexistent/editor --wait");
    Result<std::string> edited = EditInEditor(screen, "keep");
    ASSERT_FALSE(edited.ok());
    EXPECT_EQ(edited.error().message(), "cannot run /nonexistent/editor: No such file or directory");
  }
}

}  // namespace
}  // namespace ruvo::widgets
