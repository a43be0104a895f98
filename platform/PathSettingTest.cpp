#include "platform/PathSetting.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(PathSetting, AbsoluteIsTakenUnsetIsTheDefaultRelativeIsRefusedByName) {
    struct Case {
        const char* value;  // null: unset
        const char* path;
        const char* error;
    } cases[] = {
        {nullptr, "/fallback", ""},
        {"", "/fallback", ""},
        {"/etc/sorn", "/etc/sorn", ""},
        {"/", "/", ""},
        {"run", "", "SORN_TEST_FOLDER must be an absolute path, not \"run\""},
        {"./run", "", "SORN_TEST_FOLDER must be an absolute path, not \"./run\""},
        {" /run", "", "SORN_TEST_FOLDER must be an absolute path, not \" /run\""},
        {"~/sorn", "", "SORN_TEST_FOLDER must be an absolute path, not \"~/sorn\""},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("SORN_TEST_FOLDER", c.value, 1);
        else unsetenv("SORN_TEST_FOLDER");
        const Sorn_Sys::PathSetting s = Sorn_Sys::ReadPathSetting("SORN_TEST_FOLDER", "/fallback");
        EXPECT_EQ(s.path, c.path) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(s.error, c.error) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(s.Ok(), c.error[0] == '\0');
    }
    unsetenv("SORN_TEST_FOLDER");
}

}  // namespace
