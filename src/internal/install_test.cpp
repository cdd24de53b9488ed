#include "internal/install.h"

#include <gtest/gtest.h>

namespace tolv::internal {
namespace {

TEST(UnitText, IsTheElevenLineUnitForTheInstalledProgram) {
  const std::string text = UnitText("/usr/local/bin/tolv-connect");
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=tolv-connect File Listener\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/local/bin/tolv-connect daemon\n"
            "Restart=always\n"
            "User=root\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(text.size(), 186u);
}

}  // namespace
}  // namespace tolv::internal
