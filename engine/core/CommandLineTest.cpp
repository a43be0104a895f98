/*
 * Checks switch parsing through a table of whole command lines, then the splitter and joiner on
 * their own. Each table row gives a line and the complete settings expected from it, so a switch
 * that disturbs another setting shows up as well.
 */
#include "engine/core/CommandLine.h"

#include <gtest/gtest.h>

using namespace Sorn_Engine_ns;

TEST(EngineCommandLine, SwitchTable) {
    struct Case {
        const char* line;
        bool classGiven;
        PriorityClass cls;
        std::uint32_t calc, script;
    };
    // Rows without a usable switch expect the defaults. "12" is refused for having two characters,
    // and "CalcSpinFree5" is one token that matches no name. The literal with high bytes is
    // written in two pieces because a hex escape would otherwise take in the 9.
    const Case cases[] = {
        {"/usr/sbin/Sorn_Engine ProcessClass 8 CalcSpinFree 3", true, PriorityClass::High, 3, 0},
        {"e CalcSpinFree 12", false, PriorityClass::AboveNormal, 0, 0},
        {"e CalcSpinFree x ScriptSpinFree 4", false, PriorityClass::AboveNormal, 0, 4},
        {"e CalcSpinFree ScriptSpinFree 4", false, PriorityClass::AboveNormal, 0, 0},  // value token consumed
        {"e calcspinfree 5", false, PriorityClass::AboveNormal, 5, 0},
        {"e CalcSpinFree5", false, PriorityClass::AboveNormal, 0, 0},
        {"e \"ProcessClass\" \"2\"", true, PriorityClass::BelowNormal, 0, 0},
        {"e ProcessClass", false, PriorityClass::AboveNormal, 0, 0},
        {"e", false, PriorityClass::AboveNormal, 0, 0},
        {"", false, PriorityClass::AboveNormal, 0, 0},
        {"e CalcSpinFree 1 CalcSpinFree 2", false, PriorityClass::AboveNormal, 2, 0},  // the later one wins
        {"e ProcessClass 0", true, PriorityClass::Idle, 0, 0},
        {"e ProcessClass 5", true, PriorityClass::Normal, 0, 0},
        {"e ProcessClass 7", true, PriorityClass::AboveNormal, 0, 0},
        {"e ProcessClass 9", true, PriorityClass::Realtime, 0, 0},
        {"e\xA0ScriptSpinFree\x80" "9", false, PriorityClass::AboveNormal, 0, 9},  // high bytes separate
        {"e\tCalcSpinFree\n7", false, PriorityClass::AboveNormal, 7, 0},
    };
    for (const Case& c : cases) {
        // Fresh settings for each row keep one row's values out of the next.
        EngineSettings s;
        ParseSwitches(c.line, &s);
        // The flag tells digit 7 from no switch at all, since both leave the class at AboveNormal.
        EXPECT_EQ(s.classGiven, c.classGiven) << c.line;
        EXPECT_EQ(s.processClass, c.cls) << c.line;
        EXPECT_EQ(s.calcSpinFree, c.calc) << c.line;
        EXPECT_EQ(s.scriptSpinFree, c.script) << c.line;
    }
}

TEST(EngineCommandLine, TokensAndQuotes) {
    using V = std::vector<std::string>;
    // The closing quote ends a token without a separator, so d stands alone, and the unclosed
    // quote before e runs to the end.
    EXPECT_EQ(SplitCommandLine("  a  \"b c\"d \"e"), (V{"a", "b c", "d", "e"}));
    EXPECT_EQ(SplitCommandLine("\"\" x"), (V{"", "x"}));
    EXPECT_EQ(SplitCommandLine("\"/opt/my sorn/Sorn_Engine\" CalcSpinFree 2"),
              (V{"/opt/my sorn/Sorn_Engine", "CalcSpinFree", "2"}));
    const char* argv[] = {"/opt/sorn/Sorn_Engine", "CalcSpinFree", "with space", ""};
    const std::string line = JoinCommandLine(4, argv);
    EXPECT_EQ(line, "/opt/sorn/Sorn_Engine CalcSpinFree \"with space\" \"\"");
    // Splitting the joined line must give back the original arguments, including the one with a
    // space and the empty one.
    EXPECT_EQ(SplitCommandLine(line), (V{"/opt/sorn/Sorn_Engine", "CalcSpinFree", "with space", ""}));
}
