// A DDS type whose samples are messages already in CDR: the bytes our
// serialisers write go to the wire as they are, with no second
// serialisation and no copy beyond the one into the sample.
#pragma once

#include <dds/dds.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Kelvora {
namespace Ros2 {

// A new type of the given DDS type name (e.g. "sensor_msgs::msg::dds_::Image_"),
// to hand to dds_create_topic_sertype, which takes it over.
struct ddsi_sertype* makeRawCdrType(const std::string& type_name);

// A sample of `type` holding `cdr` (encapsulation header included), moved
// in; dds_writecdr takes it over.
struct ddsi_serdata* makeRawCdrSample(const struct ddsi_sertype* type, std::vector<uint8_t>&& cdr);

}  // namespace Ros2
}  // namespace Kelvora
