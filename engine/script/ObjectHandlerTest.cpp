// Fragments, objects, locations, event references, end actions, assets,
// effects and capabilities.
#include "engine/script/internal/ObjectHandler.h"

#include "engine/script/internal/ParseCases.h"

#include <gtest/gtest.h>

#include <string>

namespace Sorn_Engine_ns {
namespace {

// Parsed as relative 5000, since times are held in milliseconds; the end times in the rows are
// chosen around it.
const std::string kStart = "<start_time>+00:00:05</start_time>";

// An object o that is complete except for what `body` leaves out.
std::string Object(const std::string& body) { return InFragment("<object>o" + body + "</object>"); }

// Complete decides these rows. A refused object leaves its fragment and experience empty, so no
// record at all comes out. With the start at 5000, an end of 2000 is refused, an end of 5000 is
// accepted, and a plain end of 1000 is not compared because it is not relative. When a duration is
// present the end of 2000 is cleared before the check, so the object survives.
TEST(ObjectHandler, AnObjectNeedsStateLocationStartAndDurationOrEnd) {
    const std::string state = "<state>on</state>", location = "<location>n</location>";
    // In the heights row LocationHandler::Finish drops the record, so the object sees no location.
    // In the last row the importance handler answers false to the state tag; the parser pops it,
    // the level high is kept, and the tag is offered to the object. The late closing importance
    // tag then reaches the object, which swallows it.
    ExpectDumps({
        {"no state", Object(location + kStart + "<duration>1</duration>"), "(nothing)\n"},
        {"no location", Object(state + kStart + "<duration>1</duration>"), "(nothing)\n"},
        {"a location of heights only does not count",
         Object(state + "<location><height>floor</height></location>" + kStart + "<duration>1</duration>"),
         "(nothing)\n"},
        {"no start", Object(state + location + "<duration>1</duration>"), "(nothing)\n"},
        {"neither duration nor end", Object(state + location + kStart), "(nothing)\n"},
        {"a relative end before a relative start", Object(state + location + kStart + "<end_time>+00:00:02</end_time>"),
         "(nothing)\n"},
        {"an end before the start is dropped with a duration",
         Object(state + location + kStart + "<end_time>+00:00:02</end_time><duration>00:00:10</duration>"),
         ObjectHead("      start relative 5000\n      end undefined 0\n      duration relative 10000\n")},
        {"a relative end equal to the start", Object(state + location + kStart + "<end_time>+00:00:05</end_time>"),
         ObjectHead("      start relative 5000\n      end relative 5000\n      duration undefined 0\n")},
        {"a plain end is not compared", Object(state + location + kStart + "<end_time>00:00:01</end_time>"),
         ObjectHead("      start relative 5000\n      end plain 1000\n      duration undefined 0\n")},
        {"a forever duration stays forever", Object(state + location + kStart + "<duration>forever</duration>"),
         ObjectHead("      start relative 5000\n      end undefined 0\n      duration forever 0\n")},
        {"importance: the last element decides",
         Object(state + location + kStart + "<duration>1</duration><importance>max</importance>"
                                            "<importance>min</importance>"),
         ObjectHead("      start relative 5000\n      end undefined 0\n      duration relative 1000\n",
                    "100663296")},
        {"a level element refusing a tag hands it to the object",
         Object("<importance>high<state>on</state></importance>" + location + kStart + "<duration>1</duration>"),
         ObjectHead("      start relative 5000\n      end undefined 0\n      duration relative 1000\n",
                    "33554432")},
    });
}

// An opening height tag is not one the object takes, so Deliver pops it and its record is built on
// the spot; the state off that follows comes too late to be added. Among objects of one name the
// first is kept, unlike fragments, where the later one replaces the earlier.
TEST(ObjectHandler, ForeignTagsCloseTheObject) {
    const std::string complete = "<state>on</state><location>n</location>" + kStart + "<duration>1</duration>";
    const std::string dump = ObjectHead("      start relative 5000\n      end undefined 0\n      duration relative 1000\n");
    // In the third row repeated names are dropped and the first keeps its place. The words
    // anywhere and everywhere arrive as keyword tokens and not as text, yet land in the same list
    // in the order written.
    ExpectDumps({
        {"a height directly inside the object closes it; the fragment ignores it",
         Object(complete + "<height>floor</height><state>off</state>"), dump},
        {"a second object of the same name is dropped",
         InFragment("<object>o" + complete + "</object><object>o<state>off</state><location>s</location>" + kStart +
                    "<duration>2</duration></object>"),
         dump},
        {"locations keep words once; everywhere and anywhere are words",
         Object("<state>on</state><location>n n anywhere everywhere<height>floor floor every_height</height>"
                "</location>" + kStart + "<duration>1</duration>"),
         kExperienceHead + "    object \"o\"\n      importance 50331648\n      start relative 5000\n"
                           "      end undefined 0\n      duration relative 1000\n      state \"on\"\n"
                           "      location\n        place \"n\"\n        place \"anywhere\"\n"
                           "        place \"everywhere\"\n        height \"floor\"\n"
                           "        height \"every_height\"\n"},
    });
}

TEST(FragmentHandler, ChildrenOfAnotherSectionKindAreParsedAndDropped) {
    // Complete in itself, so it is the kind of section that gets it dropped and not a part left
    // out.
    const std::string asset = "<asset>a<state>on</state><type>t</type><value>v</value></asset>";
    const std::string event = "<event>x 00:01</event>";
    // The third row needs the misplaced asset to be parsed in full: its inner tags are consumed,
    // so the event after it still reaches the fragment. In the last row the event named old is
    // gone along with the replaced fragment.
    ExpectDumps({
        {"an asset in an experience fragment", InFragment(asset), "(nothing)\n"},
        {"an event in a media fragment",
         "<media>m<fragment>f" + event + "</fragment></media>", "(nothing)\n"},
        {"the asset does not disturb its siblings", InFragment(asset + event),
         kExperienceHead + "    event \"x\" relative 1000\n"},
        {"a later fragment of the same name replaces the earlier",
         "<experience>e<fragment>f<event>old 00:01</event></fragment><fragment>f" + event +
             "</fragment></experience>",
         kExperienceHead + "    event \"x\" relative 1000\n"},
    });
}

// An event reference needs a name and a time. A clock time such as 00:00:03 turns into relative
// 3000, and inside a duration element a bare 7 is read as seconds, giving 7000. Outside it a bare
// 5 is no time, so the reference has none and is dropped. Of two times the first is used, whereas
// importance and quality take the last.
TEST(EventRefHandler, OffsetsAreDurations) {
    ExpectDumps({
        {"a plain time becomes relative", InFragment("<event>x 00:00:03</event>"),
         kExperienceHead + "    event \"x\" relative 3000\n"},
        {"a duration element", InFragment("<event><name>x</name><duration>+00:00:04</duration></event>"),
         kExperienceHead + "    event \"x\" relative 4000\n"},
        {"a number in a duration is seconds", InFragment("<event>x<duration>7</duration></event>"),
         kExperienceHead + "    event \"x\" relative 7000\n"},
        {"forever stays forever", InFragment("<event>x<duration>forever</duration></event>"),
         kExperienceHead + "    event \"x\" forever 0\n"},
        {"the first time counts", InFragment("<event>x 00:01 00:02</event>"),
         kExperienceHead + "    event \"x\" relative 1000\n"},
        {"no time, no reference; a bare number is no time", InFragment("<event>x 5</event>"), "(nothing)\n"},
        {"no name, no reference", InFragment("<event>00:01</event>"), "(nothing)\n"},
    });
}

TEST(AssetHandler, AssetsEffectsAndCapabilitiesNeedTheirParts) {
    // Media and fragment stay open here; taking the result closes them, which builds their
    // records.
    const std::string media = "<media>m<fragment>f";
    const std::string mediaHead = "media \"m\"\n  level not-given\n  exclusive not-given\n  fragment \"f\"\n";
    const std::string device = "<device>d<fragment>f";
    const std::string deviceHead = "device \"d\"\n  level not-given\n  exclusive not-given\n  vendor \"\"\n"
                                   "  device-id \"\"\n  command-version INVALID: 0.0.0\n  fragment \"f\"\n";
    // The rows that lack a part give nothing, since the fragment and its section stay empty too.
    // The duplicate asset is named through a name element and the first one by plain text, so both
    // ways of naming meet the same check; V is kept and W is lost. A capability follows the
    // object's rule for locations: heights alone do not count.
    ExpectDumps({
        {"an asset without a state", media + "<asset>a<type>t</type><value>v</value><value>w</value></asset>",
         "(nothing)\n"},
        {"an asset without a type", media + "<asset>a<state>on</state><value>v</value></asset>", "(nothing)\n"},
        {"an asset without a value", media + "<asset>a<state>on</state><type>t</type></asset>", "(nothing)\n"},
        {"a second asset of the same name is dropped",
         media + "<asset>a<state>on</state><type>t</type><value>V</value></asset>"
                 "<asset><name>a</name><state>off</state><type>u</type><value>W</value></asset>",
         mediaHead + "    asset \"a\"\n      type \"t\"\n      shareable yes\n      state \"on\"\n"
                     "      value \"V\"\n"},
        {"an effect without a value", media + "<effect>x<state>on</state><type>t</type></effect>", "(nothing)\n"},
        {"an effect without a state", media + "<effect>x<type>t</type><value>v</value></effect>", "(nothing)\n"},
        {"a capability without a location", device + "<capability>c<type>fan</type></capability>", "(nothing)\n"},
        {"a capability with heights only", device + "<capability>c<type>fan</type><location><height>floor</height>"
                                                    "</location></capability>",
         "(nothing)\n"},
        {"a capability without a type", device + "<capability>c<location>n</location></capability>", "(nothing)\n"},
        {"capability quality: the last element decides",
         device + "<capability>c<type>fan</type><location>n</location><quality>min</quality>"
                  "<quality>very_low</quality></capability>",
         deviceHead + "    capability \"c\"\n      type \"fan\"\n      quality 83886080\n      location\n"
                      "        place \"n\"\n"},
    });
}

}  // namespace
}  // namespace Sorn_Engine_ns
