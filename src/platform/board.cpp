/*
 * Turns the device-tree model text into a board family and a family into its table row.
 * detectBoard chains the reading and the classifying, and boardProfile is a separate lookup for
 * the resulting kind.
 */
#include "platform/board.hpp"

#include <cstring>
#include <string>

#include "platform/system_seam.hpp"

namespace Kelvora {

namespace {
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
    // "Raspberry Pi 5" must meet its own rule before the general "Raspberry" one, which would also
    // match.
    for (const board_table::ModelRule& rule : board_table::modelRules())
        if (contains(model, rule.word) && (rule.also.empty() || contains(model, rule.also)))
            return rule.kind;
    return UNKNOWN;
}

std::string readBoardModel(SystemSeam& seam) {
    std::string text;
    if (seam.readFile(kDeviceTreeModelPath, text, kModelBuffer - 1) < 0) return {};
    size_t end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    // Drops the stored NUL, which the string would otherwise keep, so a model of just a NUL counts
    // as empty.
    text.resize(std::strlen(text.c_str()));
    return text;
}

BoardKind detectBoard(SystemSeam& seam) {
    const std::string model = readBoardModel(seam);
    return model.empty() ? UNKNOWN : classifyBoardModel(model);
}

}  // namespace Kelvora
