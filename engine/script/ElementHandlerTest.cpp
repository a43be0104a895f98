// Value and comment elements, the root, sections and retractions.
#include "engine/script/internal/ElementHandler.h"

#include "engine/script/internal/ParseCases.h"

#include <gtest/gtest.h>

#include <string>

namespace Sorn_Engine_ns {
namespace {

// An experience e with one fragment f holding event x, after `head`.
std::string Experience(const std::string& head) {
    // The text in head lands between the section name and the fragment, so a case can insert its
    // level or exclusive elements there.
    return "<experience>e" + head + "<fragment>f<event>x 00:01</event></fragment></experience>";
}

// Dump expected for Experience(). The event time 00:01 has no sign and is read as zero minutes and
// one second; as an offset it becomes relative, hence "relative 1000".
std::string ExperienceDump(const std::string& level, const std::string& exclusive) {
    return "experience \"e\"\n  level " + level + "\n  exclusive " + exclusive +
           "\n  fragment \"f\"\n    event \"x\" relative 1000\n";
}

// Inside one element the last accepted word wins, so "high low" gives low. Across repeated
// elements the first that produced a word wins: "yes" is not a level, so the second element sets
// high and the third, low, changes nothing. In the exclusive case "low" is passed over and "yes"
// is taken.
TEST(ValueHandler, KeywordElementsTakeTheirWordsOnly) {
    ExpectDumps({
        {"level word", Experience("<level>high</level>"), ExperienceDump("91 high", "not-given")},
        {"last accepted keyword of one element wins", Experience("<level>high low</level>"),
         ExperienceDump("93 low", "not-given")},
        {"a word the element does not take leaves it not given", Experience("<level>yes</level>"),
         ExperienceDump("not-given", "not-given")},
        {"the first element with a level word sets the level",
         Experience("<level>yes</level><level>high</level><level>low</level>"), ExperienceDump("91 high", "not-given")},
        {"a second opening tag closes the first element", Experience("<level>high<level>low</level>"),
         ExperienceDump("91 high", "not-given")},
        {"system levels are stored as urgent and background",
         Experience("<level>system_high</level><exclusive>no</exclusive>"), ExperienceDump("108 urgent", "no")},
        {"exclusive yes", Experience("<exclusive>low yes</exclusive>"), ExperienceDump("not-given", "yes")},
    });
}

TEST(ValueHandler, WordListsKeepFirstTypeAndNoDuplicates) {
    // The asset, fragment and media are left open here. The cases close the asset only, so they
    // also rely on open sections being finished when the text ends.
    const std::string asset = "<media>m<fragment>f<asset>a";
    const std::string head = "media \"m\"\n  level not-given\n  exclusive not-given\n  fragment \"f\"\n    asset \"a\"\n";
    // The first case has two type elements and still yields "lamp", and "on on off" followed by
    // "on" yields each state once. The second feeds the same value text to both kinds of entry:
    // the asset keeps the leading blank and the capitals, while the effect gets "mixed", because a
    // word is folded and ends at the blank. In the third the type element has no closing tag; the
    // state tag ends it and is then handled by the asset.
    ExpectDumps({
        {"first type only, states once each",
         asset + "<type>lamp light</type><type>bulb</type><state>on on off</state><state>on</state>"
                 "<value>v</value></asset>",
         head + "      type \"lamp\"\n      shareable yes\n      state \"on\"\n      state \"off\"\n"
                "      value \"v\"\n"},
        {"asset values are raw text, effect values a first folded word",
         "<media>m<fragment>f<asset>a<state>on</state><type>t</type><value> Mixed Case.wav</value></asset>"
         "<effect>x<state>on</state><type>t</type><value> Mixed Case.wav</value></effect>",
         head + "      type \"t\"\n      shareable yes\n      state \"on\"\n      value \" Mixed Case.wav\"\n"
                "    effect \"x\"\n      type \"t\"\n      value \"mixed\"\n      state \"on\"\n"},
        {"a foreign tag closes the element and reaches the parent",
         asset + "<type>t<state>on</state><value>v</value></asset>",
         head + "      type \"t\"\n      shareable yes\n      state \"on\"\n      value \"v\"\n"},
        {"names are cut to 128 characters",
         asset + "<type>" + std::string(200, 't') + "</type><state>on</state><value>v</value></asset>",
         head + "      type \"" + std::string(128, 't') + "\"\n      shareable yes\n      state \"on\"\n"
                "      value \"v\"\n"},
    });
}

// Raw text stops at the first opening angle bracket, whatever tag follows. An unknown tag is
// dropped by the lexer, and the words after it are swallowed until the closing tag. In the last
// case the second comment tag ends the first comment and opens another, so one closing tag is
// enough for both.
TEST(CommentHandler, CommentsEndAtTheirClosingTagOrAKnownTag) {
    ExpectDumps({
        {"an unknown tag inside a comment is dropped; the closing tag still closes",
         InObject("<comment>see <b>this</b> too</comment><start_time>+00:00:01</start_time><duration>1</duration>"),
         ObjectHead("      start relative 1000\n      end undefined 0\n      duration relative 1000\n")},
        {"a known tag ends the comment and the parent handles it",
         InFragment("<object>o<comment>lamp <state>on</state><location>n</location>"
                    "<start_time>+00:00:01</start_time><duration>1</duration></object>"),
         ObjectHead("      start relative 1000\n      end undefined 0\n      duration relative 1000\n")},
        {"comments do not nest",
         InObject("<comment>a<comment>b</comment><start_time>+00:00:01</start_time><duration>1</duration>"),
         ObjectHead("      start relative 1000\n      end undefined 0\n      duration relative 1000\n")},
    });
}

TEST(SectionHandlers, SectionsCloseOnTheTagsTheyRefuse) {
    // A complete device section, used to show that parsing goes on correctly after the experience
    // before it was closed or dropped.
    const std::string device = "<device>d<fragment>g<capability>c<type>fan</type><location>s</location>"
                               "</capability></fragment></device>";
    // Shows the defaults too: vendor and device id are empty, and a command version that was not
    // given is printed as invalid.
    const std::string deviceDump = "device \"d\"\n  level not-given\n  exclusive not-given\n  vendor \"\"\n"
                                   "  device-id \"\"\n  command-version INVALID: 0.0.0\n  fragment \"g\"\n"
                                   "    capability \"c\"\n      type \"fan\"\n      quality 50331648\n"
                                   "      location\n        place \"s\"\n";
    // In the merge case event x is already in fragment f, so its new time 00:09 is ignored, while
    // y is added at 2000. The level stays low because the first section element set it. The last
    // case gives two versions inside one element, and 1.0.2 is kept.
    ExpectDumps({
        {"no root element", Experience(""), ExperienceDump("not-given", "not-given")},
        {"a device tag inside an open experience closes it",
         "<sorn><experience>e<fragment>f<event>x 00:01</event></fragment>" + device + "</sorn>",
         ExperienceDump("not-given", "not-given") + deviceDump},
        {"an experience with a name and no fragment builds nothing",
         "<experience>e<level>high</level></experience>" + device, deviceDump},
        {"a repeated section merges; its level is dropped",
         Experience("<level>low</level>") + "<experience>e<level>high</level><fragment>f<event>x 00:09</event>"
                                            "<event>y 00:02</event></fragment></experience>",
         ExperienceDump("93 low", "not-given") + "    event \"y\" relative 2000\n"},
        {"the first vendor and device id count",
         "<device>d<vendor>Acme</vendor><vendor>Other</vendor><device_id>ID 1</device_id>"
         "<device_command_version>1.0.2 1.0.3</device_command_version><fragment>g<capability>c<type>fan</type>"
         "<location>s</location></capability></fragment></device>",
         "device \"d\"\n  level not-given\n  exclusive not-given\n  vendor \"Acme\"\n  device-id \"ID 1\"\n"
         "  command-version 1.0.2\n  fragment \"g\"\n    capability \"c\"\n      type \"fan\"\n"
         "      quality 50331648\n      location\n        place \"s\"\n"},
    });
}

// A retraction without fragments covers the whole section and stays that way: adding fragment g
// later does not narrow it again, even when the items come from different retract elements.
TEST(RetractHandler, ItemsMergeIntoOneRetractionPerSection) {
    // Experience, device and media items named "e" stay three separate retractions. In the unnamed
    // case the media tag arrives before the experience item has a name, so the retraction ends and
    // the media element is read as an ordinary section.
    ExpectDumps({
        {"fragments of the same section add up",
         "<retract><experience>e<fragment>f</fragment></experience><experience>e<fragment>g f</fragment>"
         "</experience></retract>",
         "retract experience \"e\"\n  fragment \"f\"\n  fragment \"g\"\n"},
        {"an item without fragments widens to the whole section",
         "<retract><experience>e<fragment>f</fragment></experience></retract>"
         "<retract><experience>e</experience><experience>e<fragment>g</fragment></experience></retract>",
         "retract experience \"e\"\n"},
        {"kinds are told apart",
         "<retract><experience>e</experience><device>e</device><media>e</media></retract>",
         "retract experience \"e\"\nretract device \"e\"\nretract media \"e\"\n"},
        {"a fragment before the name is not kept",
         "<retract><media><fragment>early</fragment>m<fragment>late</fragment></media></retract>",
         "retract media \"m\"\n  fragment \"late\"\n"},
        {"an unnamed item ends the retraction; the root opens the section",
         "<retract><experience><media>m<fragment>f<effect>x<state>on</state><type>t</type><value>v</value>"
         "</effect></fragment></media></retract>",
         "media \"m\"\n  level not-given\n  exclusive not-given\n  fragment \"f\"\n    effect \"x\"\n"
         "      type \"t\"\n      value \"v\"\n      state \"on\"\n"},
        {"an item closed by the end of the retraction is kept",
         "<retract><device>lamp</retract>", "retract device \"lamp\"\n"},
    });
}

}  // namespace
}  // namespace Sorn_Engine_ns
