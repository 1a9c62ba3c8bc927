// What each board family shows the library: the device-tree model, sysfs
// and procfs, the /dev nodes and the devices behind them.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "virtual/board/virtual_filesystem.hpp"
#include "virtual/board/virtual_options.hpp"

namespace Kelvora::Virtual {

class VirtualDevice;
class VirtualI2cAdapter;
class VirtualSensor;
class VirtualVideoNode;
class MediaGraph;

// The pieces of one board. The device map is keyed by device number, as
// /dev nodes name their devices.
struct BoardParts {
    VirtualFilesystem fs;
    std::map<dev_t, std::shared_ptr<VirtualDevice>> devices;
    std::shared_ptr<VirtualSensor> sensor;
    std::shared_ptr<VirtualVideoNode> video;  // /dev/video0; null on the empty board
    std::string video_path;
    std::shared_ptr<MediaGraph> graph;                  // null on boards without a media graph
    std::shared_ptr<VirtualI2cAdapter> module_adapter;  // the bus the module listens on
    int module_bus = -1;
    NodePlanes planes = NodePlanes::Board;  // the capture node's buffer type, from the options
    SensorControls controls = SensorControls::Board;  // where the module's controls are offered
};

// Lays out the board that `options` names.
void buildBoardTopology(const VirtualBoardOptions& options, BoardParts& parts);

// The device-tree model text of a family (without the NUL the file ends
// with); empty for the families without a device tree.
std::string boardModelText(BoardFamily family);

}  // namespace Kelvora::Virtual
