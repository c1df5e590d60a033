#include "widgets/external_editor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/file.h"
#include "common/format.h"

namespace ruvo::widgets {
namespace {

// An SMS draft is small; a file grown past this in the editor is cut here.
constexpr size_t kMaxEditedBytes = 1 << 20;

std::vector<std::string> Words(const char* value) {
  std::vector<std::string> words;
  if (value == nullptr) return words;
  std::istringstream in(value);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

std::vector<std::string> EditorCommand(const char* visual, const char* editor) {
  std::vector<std::string> words = Words(visual);
  if (words.empty()) words = Words(editor);
  if (words.empty()) words.push_back("vi");
  return words;
}

Result<std::string> EditInEditor(terminal::Screen& screen, const std::string& text) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/ruvo-draft-XXXXXX.txt";
  const int fd = mkostemps(path.data(), 4, O_CLOEXEC);
  if (fd < 0) return FileError("create", path);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Error e = FileError("write", path);
      close(fd);
      unlink(path.c_str());
      return e;
    }
    written += static_cast<size_t>(n);
  }
  close(fd);

  std::vector<std::string> argv = EditorCommand(std::getenv("VISUAL"), std::getenv("EDITOR"));
  argv.push_back(path);
  Result<int> status = screen.RunChild(argv);
  Result<std::string> edited = ReadFileUpTo(path, kMaxEditedBytes);
  unlink(path.c_str());
  if (!status.ok()) return status.error();
  if (*status != 0) return Error(Sprintf("the editor ended with status %d", *status));
  if (!edited.ok()) return edited.error();
  std::string out = std::move(*edited);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return out;
}

}  // namespace ruvo::widgets
