/*
 * Checks that a request body comes out as head, file and tail in the right order, and that a file
 * changed after opening stops it. A body is built from a real file and handed to a reader, which
 * is then drained in pieces or read at once. Both ways must give the same bytes, or the same
 * error.
 */
#include "platform/request_body.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/open_regular.h"
#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

using tolv::testing::TempDir;
using tolv::testing::WriteFile;

class BodyReaderTest : public ::testing::Test {
 protected:
  // A body of "head:", the file as it is now, ":tail".
  HttpBody Body() {
    struct stat st {};
    auto fd = file::OpenRegular(path_, O_RDONLY, 0, &st);
    EXPECT_TRUE(fd) << fd.error().message();
    HttpBody b;
    b.head = "head:";
    // The size and time recorded at opening are what the reader later compares the file with.
    b.SetFile(std::move(*fd), st);
    b.tail = ":tail";
    return b;
  }
  // Everything Read hands out in pieces of at most room bytes, or why it stopped.
  static std::string ReadAll(BodyReader& r, std::size_t room) {
    std::string out;
    std::string buf(room, '\0');
    for (;;) {
      const auto n = r.Read(buf.data(), room);
      if (!n) return "failed: " + r.Failure();
      // Zero means the end only because room is at least 1; with no room, Read would return zero
      // straight away.
      if (*n == 0) return out;
      EXPECT_LE(*n, room);
      out.append(buf.data(), *n);
    }
  }

  TempDir dir_;
  std::string path_ = (dir_ / "f.pdf").string();
};

TEST_F(BodyReaderTest, HandsOutHeadFileAndTailInPiecesOfAnySize) {
  std::string big;
  // The repeating alphabet makes a misplaced piece visible, and 20000 bytes exceed the 16 KiB
  // buffer of ReadWhole, which needs a second read for the rest.
  for (int i = 0; i < 20000; ++i) big += static_cast<char>('a' + i % 26);
  for (const std::string& content : {std::string(), std::string("x"), big}) {
    for (const std::size_t room :
         {std::size_t{1}, std::size_t{7}, std::size_t{16384}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::to_string(content.size()) + " bytes in pieces of " + std::to_string(room));
      WriteFile(path_, content);
      BodyReader r;
      r.Set(Body());
      // Head and tail are five bytes each.
      EXPECT_EQ(r.Size(), content.size() + 10);
      EXPECT_EQ(ReadAll(r, room), "head:" + content + ":tail");
      // Sent again from a point libcurl asks for, and from the start for the next request.
      ASSERT_TRUE(r.Seek(3));
      EXPECT_EQ(ReadAll(r, room), ("head:" + content + ":tail").substr(3));
      // One past the size is refused, while the size itself would be a valid position.
      EXPECT_FALSE(r.Seek(r.Size() + 1));
      r.Rewind();
      EXPECT_EQ(ReadAll(r, room), "head:" + content + ":tail");
      // ReadWhole keeps its own file offset, so it works although the reader now stands at the
      // end.
      auto whole = r.ReadWhole();
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(**whole, "head:" + content + ":tail");
    }
  }
}

TEST_F(BodyReaderTest, AFileThatChangedIsNeverHandedOutWhole) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, 2); }},
      {"appended",
       [](const std::string& p) {
         std::ofstream out(p, std::ios::app);
         out << "more";
       }},
      {"replaced by a rename",
       [](const std::string& p) {
         // Content and size stay the same; the open file is recognised as replaced because it has
         // no link left.
         WriteFile(p + ".new", "content");
         std::filesystem::rename(p + ".new", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, "content");
    BodyReader streamed;
    streamed.Set(Body());
    BodyReader whole;
    whole.Set(Body());
    c.change(path_);
    // With room for 4, the first piece is "head". The second takes ":" and then reads the file,
    // where the change is found.
    EXPECT_EQ(ReadAll(streamed, 4), "failed: file changed while it was being sent");
    auto all = whole.ReadWhole();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message(), "file changed while it was being sent");
  }
}

}  // namespace
}  // namespace tolv::platform
