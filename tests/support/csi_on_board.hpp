// The CSI transport opened on the virtual board of a board family, seen
// through a recording seam that can inject faults. Every board is the
// virtual board's one description of it; tests change it only the way a
// driver or kernel could differ (names, order, capabilities, errors).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/board.hpp"
#include "sensor/KelvoraTOFCSISensor.hpp"
#include "support/fake_seam.hpp"
#include "virtual/board/virtual_board.hpp"

namespace KelvoraTest {

// The virtual board family of a board kind, as KELVORA_VIRTUAL_CAMERA names
// it; UNKNOWN is the PC (a video node, no device tree, no module).
inline std::string virtualFamilyOf(Kelvora::BoardKind kind) {
    static const std::pair<Kelvora::BoardKind, const char*> kFamilies[] = {
        {Kelvora::UNKNOWN, "pc"},
        {Kelvora::JETSON_NANO, "jetson-nano"},
        {Kelvora::JETSON, "jetson"},
        {Kelvora::RASPBERRY_PI, "raspberry-pi"},
        {Kelvora::RASPBERRY_PI_5, "raspberry-pi-5"},
        {Kelvora::RADXA_ROCK, "radxa-rock"},
    };
    for (const auto& [k, name] : kFamilies)
        if (k == kind) return name;
    return "pc";
}

struct CsiOnBoard {
    // The board of `kind` with `options` ("fps=100"), before the transport.
    explicit CsiOnBoard(Kelvora::BoardKind kind, const std::string& options = "fps=100")
        : kind(kind),
          board(Kelvora::Virtual::VirtualBoard::fromText(
              virtualFamilyOf(kind) + (options.empty() ? "" : "," + options), nullptr)),
          seam(std::make_shared<FakeSeam>(board)) {}

    // Builds the transport and opens it: the open's status.
    int open() {
        sensor = std::make_unique<Kelvora::KelvoraTOFCSISensor>("/dev/video0", kind, seam);
        info = Kelvora::CameraInfo{};
        info.index = 0;
        info.connect = Kelvora::Connection::CSI;
        return sensor->open(info);
    }

    Kelvora::BoardKind kind;
    std::shared_ptr<Kelvora::Virtual::VirtualBoard> board;
    std::shared_ptr<FakeSeam> seam;
    std::unique_ptr<Kelvora::KelvoraTOFCSISensor> sensor;
    Kelvora::CameraInfo info{};
};

}  // namespace KelvoraTest
