#include "base/file_read.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "support/bounded_call.h"
#include "support/release_builder.h"
#include "support/temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = FileReadFailure::Kind;

class FileRead : public ::testing::Test {
 protected:
  FileRead() : root_(testing::make_temp_folder("varnock-file-read")) {}
  ~FileRead() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

// Whatever stands at the path, the reader answers at once: a regular file is read, anything else is
// named and refused before a byte is read, and nothing waits for a writer.
TEST_F(FileRead, EveryKindOfFileIsAnsweredWithoutWaiting) {
  testing::write_file(root_ / "record", "{\"sequence\":1}");
  ::mkfifo((root_ / "fifo").c_str(), 0600);
  fs::create_directory(root_ / "folder");
  fs::create_symlink(root_ / "record", root_ / "link");
  fs::create_symlink(root_ / "fifo", root_ / "link-to-fifo");
  fs::create_symlink("/dev/zero", root_ / "link-to-device");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (root_ / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    fs::path path;
    Links links;
    std::optional<Kind> refused;  // none: read
    std::string what;
  };
  const Case cases[] = {
      {"a regular file", root_ / "record", Links::Refused, std::nullopt, ""},
      {"nothing", root_ / "none", Links::Refused, Kind::Missing, "does not exist"},
      {"a FIFO with no writer", root_ / "fifo", Links::Refused, Kind::NotRegular, "is not a file (a FIFO)"},
      {"a character device that never ends", "/dev/zero", Links::Refused, Kind::NotRegular,
       "is not a file (a character device)"},
      {"a character device that is always empty", "/dev/null", Links::Refused, Kind::NotRegular,
       "is not a file (a character device)"},
      {"a folder", root_ / "folder", Links::Refused, Kind::NotRegular, "is not a file (a folder)"},
      {"a socket", root_ / "socket", Links::Refused, Kind::NotRegular, "is not a file (a socket)"},
      {"a link where links are refused", root_ / "link", Links::Refused, Kind::NotRegular, "is a symbolic link"},
      {"a link to a file where links are followed", root_ / "link", Links::Followed, std::nullopt, ""},
      {"a link to a FIFO where links are followed", root_ / "link-to-fifo", Links::Followed, Kind::NotRegular,
       "is not a file (a FIFO)"},
      {"a link to a device where links are followed", root_ / "link-to-device", Links::Followed, Kind::NotRegular,
       "is not a file (a character device)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string, FileReadFailure> got = fail(FileReadFailure{});
    ASSERT_TRUE(testing::returns_within(
        20s, [&] { got = read_regular_file(c.path, 1 << 20, c.links); },
        [&] { testing::release_fifo_readers(root_ / "fifo"); }))
        << "the read waited";
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().what;
      EXPECT_EQ(*got, "{\"sequence\":1}");
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, *c.refused);
    EXPECT_EQ(got.error().what, c.what);
  }
  ::close(listener);
}

// The bound holds exactly: a file of the bound's size is read, one byte more is refused, whatever
// the bound (also the largest one, which must not wrap).
TEST_F(FileRead, ReadsUpToItsBoundAndNoFurther) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool read;
  };
  const Case cases[] = {
      {0, 0, true},          {1, 0, false},         {100, 100, true},       {101, 100, false},
      {16384, 16384, true},  {16385, 16384, false}, {40000, 39999, false},  {40000, SIZE_MAX, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, bound " + std::to_string(c.cap));
    const std::string text(c.size, 'x');
    testing::write_file(root_ / "file", text);
    auto got = read_regular_file(root_ / "file", c.cap);
    if (c.read) {
      ASSERT_TRUE(got) << got.error().what;
      EXPECT_EQ(*got, text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, Kind::TooLarge);
      EXPECT_EQ(got.error().what, "is larger than " + std::to_string(c.cap) + " bytes");
    }
  }
}

// The descriptor handed on is an ordinary one: reads wait as usual (no O_NONBLOCK left), and it is
// not inherited by programs started later.
TEST_F(FileRead, TheDescriptorHandedOnIsAnOrdinaryOne) {
  testing::write_file(root_ / "file", "bytes");
  auto fd = open_regular_file(root_ / "file");
  ASSERT_TRUE(fd) << fd.error().what;
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  auto text = read_open_file(fd->get(), 5);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "bytes");
}

}  // namespace
}  // namespace varnock
