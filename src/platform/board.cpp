#include "platform/board.hpp"

#include <cstring>
#include <string>

#include "platform/system_seam.hpp"

namespace Kelvora {

namespace {
constexpr const char* kModelPath = "/sys/firmware/devicetree/base/model";
// The model is read into a 100-character buffer: 99 characters and a NUL.
constexpr size_t kModelBuffer = 100;

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}
}  // namespace

const BoardProfile& boardProfile(BoardKind board) {
    for (const BoardProfile& row : board_table::rows())
        if (row.kind == board) return row;
    return *board_table::rows().begin();
}

BoardKind classifyBoardModel(std::string_view model) {
    for (const board_table::ModelRule& rule : board_table::modelRules())
        if (contains(model, rule.word) && (rule.also.empty() || contains(model, rule.also)))
            return rule.kind;
    return UNKNOWN;
}

BoardKind detectBoard(SystemSeam& seam) {
    std::string text;
    if (seam.readFile(kModelPath, text, kModelBuffer - 1) < 0) return UNKNOWN;
    // One line of at most 99 characters; the device tree stores the model
    // NUL-terminated, so the text ends at the first NUL.
    size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    text.resize(std::strlen(text.c_str()));
    return classifyBoardModel(text);
}

}  // namespace Kelvora
