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
    std::string video_device_dir;  // the capture unit's sysfs folder
    std::string video_name;        // the node's sysfs name
    unsigned video_minor = 0;
    std::shared_ptr<MediaGraph> graph;                  // null on boards without a media graph
    std::shared_ptr<VirtualI2cAdapter> module_adapter;  // the bus the module listens on
    int module_bus = -1;
    NodePlanes planes = NodePlanes::Board;  // the capture node's buffer type, from the options
    SensorControls controls = SensorControls::Board;  // where the module's controls are offered
};

// The files of video node /dev/video<index> (device number 81:`minor`) for
// `parts.video`: its /dev node and its sysfs folder under the capture unit.
void addVideoNodeFiles(BoardParts& parts, int index, unsigned minor);
// Takes the current video node's files away, as the kernel does when the
// device goes.
void removeVideoNodeFiles(BoardParts& parts);

// The video device comes back after an unplug as /dev/video<index>, a new
// node with a new device number, in the same capture unit: the media graph
// names the new node.
void replugVideoNode(BoardParts& parts, int index);

// Lays out the board that `options` names.
void buildBoardTopology(const VirtualBoardOptions& options, BoardParts& parts);

// The device-tree model text of a family (without the NUL the file ends
// with); empty for the families without a device tree.
std::string boardModelText(BoardFamily family);

// The option text names of the families with a camera module on a CSI port
// (every one with a device tree), in the name table's order.
std::vector<std::string> cameraBoardNames();

}  // namespace Kelvora::Virtual
