/*
 * Builds the three configuration texts and writes them to disk. Two of them are fixed character
 * arrays; the camera text is put together once, during static initialisation, by laying each work
 * mode's changes over one shared list of keys. The views that other code reads point into those
 * arrays and into a string held here, so nothing is copied when they are used. The order of
 * definitions matters: the mode table must exist before the text is built, and the text before its
 * view is taken. Writing goes through the three in turn and gives up at the first failure.
 */
#include "device/config_texts.hpp"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/diagnostics.hpp"
#include "platform/replace_file.hpp"

namespace Kelvora {

namespace {

// The texts are line-oriented despite their file names: "[section]" lines,
// "key=value" lines, empty lines between groups and "//" comment lines. Each
// source line below is one line of the file.

constexpr char kConfigAlgorithmChars[] =
    "[DenoisingParams]\n"
    "TDenoiseLevel_Depth=3\n"
    "SDenoiseLevel_Depth=3\n"
    "TDenoiseMethod_Depth=1\n"
    "SDenoiseMethod_Depth=1\n"
    "TDenoiseLevel_Gray=1\n"
    "SDenoiseLevel_Gray=1\n"
    "TDenoiseMethod_Gray=1\n"
    "SDenoiseMethod_Gray=1\n"
    "\n"
    "[RepairParams]\n"
    "ERDOLvl=3\n"
    "\n"
    "[ConfidenceParams]\n"
    "ValidDistMin=0\n"
    "ValidDistMax=7000\n";

// The work-mode sections of ConfigCamera.json: each is the first one's keys,
// in its order, with the values a mode changes; the six comment lines are each
// mode's own, kept as the SDK's files have them (they do not always agree
// with the values). {"#", "n"} marks where comment n stands.
struct KeyValue {
    // Both views point at string literals, so entries can be copied freely and stay valid for the
    // whole run.
    std::string_view key, value;
};

// The order here is the order of lines in every section. A key that a mode changes must also stand
// in this list, because the builder walks this list and looks changes up by key; a change with no
// entry here would never be written.
constexpr KeyValue kModeBase[] = {
    {"WorkMode", "0"},
    {"SubWorkMode", "1"},
    {"#", "1"},
    {"SubFrameModes0", "0"},
    {"SubFrameModes1", "0"},
    {"SubFrameModes2", "0"},
    {"SubFrameModes3", "0"},
    {"#", "2"},
    {"SpecialFrameModes0", "0"},
    {"SpecialFrameModes1", "0"},
    {"SpecialFrameModes2", "0"},
    {"SpecialFrameModes3", "0"},
    {"SpecBgMode", "0"},
    {"#", "3"},
    {"FrameSeqSchedule0", "0"},
    {"FrameSeqSchedule1", "1"},
    {"FrameSeqSchedule2", "2"},
    {"FrameSeqSchedule3", "3"},
    {"#", "4"},
    {"Frame0_1To4IntTime", "1000000"},
    {"Frame0_5To8IntTime", "0"},
    {"Frame0_SpecialIntTime", "0"},
    {"Frame1_1To4IntTime", "0"},
    {"Frame1_5To8IntTime", "0"},
    {"Frame1_SpecialIntTime", "0"},
    {"Frame2_1To4IntTime", "0"},
    {"Frame2_5To8IntTime", "0"},
    {"Frame2_SpecialIntTime", "0"},
    {"Frame3_1To4IntTime", "0"},
    {"Frame3_5To8IntTime", "0"},
    {"Frame3_SpecialIntTime", "0"},
    {"#", "5"},
    {"Frame0_1To4PhaseDiv", "4"},
    {"Frame0_5To8PhaseDiv", "2"},
    {"Frame0_SpecialPhaseDiv", "24"},
    {"Frame1_1To4PhaseDiv", "2"},
    {"Frame1_5To8PhaseDiv", "2"},
    {"Frame1_SpecialPhaseDiv", "24"},
    {"Frame2_1To4PhaseDiv", "2"},
    {"Frame2_5To8PhaseDiv", "2"},
    {"Frame2_SpecialPhaseDiv", "24"},
    {"Frame3_1To4PhaseDiv", "2"},
    {"Frame3_5To8PhaseDiv", "2"},
    {"Frame3_SpecialPhaseDiv", "24"},
    {"#", "6"},
    {"NumSubFramePerFrame0", "1"},
    {"NumSubFramePerFrame1", "0"},
    {"NumSubFramePerFrame2", "0"},
    {"NumSubFramePerFrame3", "0"},
    {"MirrorMode", "0"},
    {"PhaseMode", "0"},
    {"EnableLedMod", "1"},
    {"SeqNumPerDepthMap", "1"},
    {"MIPI_FS_FE_Pos", "0"},
    {"SeqRepeatMode", "1"},
    {"TriggerMode", "1"},
    {"SlaveTrigOnPosLevel", "0"},
    {"TSensorMode", "1"},
    {"performClkChanges", "0"},
};

// One section of the camera text, stored as its differences from kModeBase.
struct ModeSection {
    std::string_view name;
    // Holds only the keys whose value differs, in any order; an empty list gives the base values
    // as they are. The vector needs run-time construction, which is why kModes is const and not
    // constexpr.
    std::vector<KeyValue> changed;
    // Comment n of the base list is element n - 1, so the six must keep the order of the "#"
    // markers.
    std::array<std::string_view, 6> comments;
};

// The comments of the two modes that take the gray image alone.
constexpr std::array<std::string_view, 6> kGrayComments = {
    "SubFrameModes0={4,0,0,0}",
    "SpecialFrameModes={0,0,0,0}",
    "FrameSeqSchedule={0,1,2,3}",
    "IntegrationTimes={{0,0,1000000},{0,0,0},{0,0,0},{0,0,0}}",
    "PLLDLLDivs={{2,2,24},{2,2,24},{2,2,24},{2,2,24}}",
    "NumSubFramePerFrame={1,0,0,0}"};

// Sections are written in this order, with each name copied unchanged between the brackets. For
// example, the second entry turns SubWorkMode from 1 into 2 and leaves WorkMode at the base value
// 0.
const ModeSection kModes[] = {
    {"Signle-4PHASE",
     {},
     {"SubFrameModes0={0,0,0,0}", "SpecialFrameModes={0,0,0,0}", "FrameSeqSchedule={0,1,2,3}",
      "IntegrationTimes={{1000000,0,0},{0,0,0},{0,0,0},{0,0,0}}",
      "PLLDLLDivs={{4,2,24},{2,2,24},{2,2,24},{2,2,24}}", "NumSubFramePerFrame={1,0,0,0}"}},
    {"Signle-4PHASE_GRAY",
     {{"SubWorkMode", "2"},
      {"SubFrameModes0", "5"},
      {"SpecialFrameModes0", "1"},
      {"Frame0_SpecialIntTime", "1000000"}},
     {"SubFrameModes0={5,0,0,0}", "SpecialFrameModes={1,0,0,0}", "FrameSeqSchedule={0,1,2,3}",
      "IntegrationTimes={{1000000,0,1000000},{0,0,0},{0,0,0},{0,0,0}}",
      "PLLDLLDivs={{4,2,24},{2,2,24},{2,2,24},{2,2,24}}", "NumSubFramePerFrame={1,0,0,0}"}},
    {"Double-4PHASE_4PHASE",
     {{"WorkMode", "1"},
      {"SubWorkMode", "10"},
      {"Frame1_1To4IntTime", "1000000"},
      {"Frame1_1To4PhaseDiv", "24"},
      {"NumSubFramePerFrame1", "1"}},
     {"SubFrameModes0={0,0,0,0}", "SpecialFrameModes={0,0,0,0}", "FrameSeqSchedule={0,1,2,3}",
      "IntegrationTimes={{1000000,0,0},{1000000,0,0},{0,0,0},{0,0,0}}",
      "PLLDLLDivs={{5,2,24},{2,2,24},{2,2,24},{2,2,24}}", "NumSubFramePerFrame={1,1,0,0}"}},
    {"Double-4PHASE_GRAY_4PHASE_BG",
     {{"WorkMode", "1"},
      {"SubWorkMode", "11"},
      {"SubFrameModes0", "5"},
      {"SubFrameModes1", "5"},
      {"SpecialFrameModes0", "1"},
      {"SpecialFrameModes1", "2"},
      {"Frame0_SpecialIntTime", "1000000"},
      {"Frame1_1To4IntTime", "1000000"},
      {"Frame1_SpecialIntTime", "1000000"},
      {"Frame1_1To4PhaseDiv", "24"},
      {"NumSubFramePerFrame1", "1"}},
     {"SubFrameModes0={5,5,0,0}", "SpecialFrameModes={1,2,0,0}", "FrameSeqSchedule={0,1,2,3}",
      "IntegrationTimes={{1000000,0,1000000},{1000000,0,1000000},{0,0,0},{0,0,0}}",
      "PLLDLLDivs={{4,2,24},{24,2,24},{2,2,24},{2,2,24}}", "NumSubFramePerFrame={1,1,0,0}"}},
    {"Gray-Only",
     {{"WorkMode", "8"},
      {"SubWorkMode", "19"},
      {"SubFrameModes0", "4"},
      {"SpecialFrameModes0", "1"},
      {"Frame0_1To4IntTime", "0"},
      {"Frame0_SpecialIntTime", "1000000"},
      {"Frame0_1To4PhaseDiv", "2"}},
     kGrayComments},
    {"BGOUTDOOR",
     {{"WorkMode", "7"},
      {"SubWorkMode", "18"},
      {"SubFrameModes0", "4"},
      {"SpecialFrameModes0", "2"},
      {"Frame0_1To4IntTime", "0"},
      {"Frame0_SpecialIntTime", "1000000"},
      {"Frame0_1To4PhaseDiv", "2"}},
     kGrayComments},
    {"Signal-BG-GRAY-BG-4PHASE",
     {{"SubWorkMode", "8"},
      {"SubFrameModes0", "4"},
      {"SubFrameModes1", "4"},
      {"SubFrameModes2", "4"},
      {"SpecialFrameModes0", "2"},
      {"SpecialFrameModes1", "1"},
      {"SpecialFrameModes2", "2"},
      {"Frame0_1To4IntTime", "0"},
      {"Frame0_SpecialIntTime", "1000000"},
      {"Frame1_SpecialIntTime", "1000000"},
      {"Frame2_SpecialIntTime", "1000000"},
      {"Frame3_1To4IntTime", "1000000"},
      {"Frame0_1To4PhaseDiv", "2"},
      {"Frame3_1To4PhaseDiv", "4"},
      {"NumSubFramePerFrame1", "1"},
      {"NumSubFramePerFrame2", "1"},
      {"NumSubFramePerFrame3", "1"},
      {"MIPI_FS_FE_Pos", "3"}},
     {"SubFrameModes0={4,4,4,0}", "SpecialFrameModes={0,0,0,0}", "FrameSeqSchedule={0,1,2,3}",
      "IntegrationTimes={{0,0,1000000},{0,0,1000000},{0,0,1000000},{1000000,0,0}}",
      "PLLDLLDivs={{2,2,24},{2,2,24},{2,2,24},{2,2,24}}", "NumSubFramePerFrame={1,0,0,0}"}},
};

// "[VideoInfo]", its keys, and the work modes, sections apart by an empty
// line; no final line break.
std::string configCameraText() {
    std::string text = "[VideoInfo]\n";
    text += "sensorType=TOF\n";
    // The device paths are fixed text and are not looked up, so the file names these nodes
    // whatever the machine has.
    text += "sensorPath=/dev/v4l-subdev2\n";
    text += "ispPath=/dev/video11\n";
    text += "subIspPath=/dev/v4l-subdev3\n";
    for (const ModeSection& mode : kModes) {
        // The line before already ended with a break, so the leading one here makes the empty line
        // between sections.
        text += "\n[" + std::string(mode.name) + "]\n";
        for (const KeyValue& base : kModeBase) {
            if (base.key == "#") {
                // The marker's digit becomes an index: "1" gives 0 and "6" gives 5. Only the first
                // character is read, so markers must stay within 1 to 6, the size of the comments
                // array.
                text += "//" + std::string(mode.comments[base.value[0] - '1']) + "\n";
                // A marker is not a key, so it must not reach the lookup and be written as "#=1".
                continue;
            }
            std::string_view value = base.value;
            // The search does not stop at a match, so if a mode listed a key twice, the later
            // value would win.
            for (const KeyValue& change : mode.changed)
                if (change.key == base.key) value = change.value;
            text += std::string(base.key) + "=" + std::string(value) + "\n";
        }
    }
    // Drops the break after the last key line. The text is never empty here, since the header
    // lines are added first.
    text.pop_back();
    return text;
}

// The last line carries no break, so a line added after it needs one put on the present last line
// first. The empty line inside [SENSOR] only parts two groups; both belong to that section.
constexpr char kRegisterChars[] =
    "[SENSOR]\n"
    "0x0C28=0x00000000\n"
    "0x0C02=0x00011410\n"
    "0x0224=0x00000001\n"
    "0x0C07=0x0800108A\n"
    "0x0C20=0x14000000\n"
    "0x0432=0x0d6649A6\n"
    "0x0721=0x0000000F\n"
    "0x072B=0x13271313\n"
    "0x0C01=0x00000053\n"
    "0x0C04=0x00000002\n"
    "0x0437=0x04285602\n"
    "0x0408=0x80000255\n"
    "0x0AB4=0x00000303\n"
    "0x0435=0x0000007f\n"
    "0x0C06=0x00641203\n"
    "0x0482=0x08384100\n"
    "0x0487=0x08384100\n"
    "0x048C=0x08384100\n"
    "0x0491=0x08384100\n"
    "0x0402=0x01600A00\n"
    "0x0475=0x00000064\n"
    "0x0476=0x000003E8\n"
    "0x0434=0x11190720\n"
    "0x0429=0x00989680\n"
    "\n"
    "0x0722=0x00072020\n"
    "0x0725=0x00202003\n"
    "0x0708=0x10130002\n"
    "0x0709=0x01940201\n"
    "0x070a=0x01019201\n"
    "0x070b=0x9a0101a4\n"
    "0x070c=0x019b0101\n"
    "0x070D=0x00009c01\n"
    "\n"
    "[VDRIVER]\n"
    "0x00=0x10\n"
    "0x01=0x7a\n"
    "0x02=0xca\n"
    "0x03=0x22\n"
    "0x04=0x14\n"
    "0x05=0x42\n"
    "0x06=0x9a\n"
    "0x07=0x42\n"
    "0x08=0xca\n"
    "0x09=0x07\n"
    "0x0a=0x06\n"
    "0x0b=0xd5\n"
    "0x0c=0x28\n"
    "0x0d=0x90\n"
    "0x0e=0xd0\n"
    "0x0F=0xd3\n"
    "0x10=0x0c\n"
    "0x11=0x00\n"
    "0x12=0x01\n"
    "0x13=0x11\n"
    "0x23=0x04\n"
    "0x24=0xE0\n"
    "0x25=0x00\n"
    "0x26=0x0a\n"
    "0x27=0x01\n"
    "0x28=0x00\n"
    "0x29=0x05\n"
    "0x2b=0xf1\n"
    "0x2c=0xc8\n"
    "0x2d=0x03\n"
    "0x2e=0x01\n"
    "0x2f=0xe0\n"
    "0x30=0xff\n"
    "0x31=0x00\n"
    "0x32=0x00";

// The name serves both as the path to write and as the text of the error line, so it must be
// NUL-terminated.
struct ConfigFile {
    const char* name;
    std::string_view text;
};

}  // namespace

// The size is given as sizeof less 1 to leave out the literal's closing NUL: 274 bytes of array
// give 273 of text. The header's extern declaration is what makes this const visible to other
// files.
const std::string_view kConfigAlgorithmText{kConfigAlgorithmChars,
                                            sizeof kConfigAlgorithmChars - 1};
// Owns the bytes that kConfigCameraText shows, and has to stay above it and below kModes, since
// objects in one file are initialised from top to bottom. Static initialisers in other files must
// not rely on the text, as their order relative to this one is not fixed.
const std::string kConfigCameraString = configCameraText();
const std::string_view kConfigCameraText{kConfigCameraString};
const std::string_view kRegisterText{kRegisterChars, sizeof kRegisterChars - 1};

// Keeps no state between calls, so a call after a failure starts again from the first file.
bool writeConfigFiles() {
    const ConfigFile files[] = {
        {"ConfigAlgorithm.json", kConfigAlgorithmText},
        {"ConfigCamera.json", kConfigCameraText},
        {"register.json", kRegisterText},
    };
    for (const ConfigFile& file : files) {
        const int rc = replaceFile(file.name, file.text);
        if (rc < 0) {
            // A failure comes back as a negated error number, so the sign is turned round before
            // the lookup: -13 is reported as the text for error 13.
            writeDiagnostic("%s: the depth SDK's configuration could not be written (%s)\n",
                            file.name, std::strerror(-rc));
            return false;
        }
    }
    return true;
}

}  // namespace Kelvora
