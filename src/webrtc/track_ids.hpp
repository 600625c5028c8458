#pragma once
// Names of a device's send track: the track id and the stream id, both carrying one random
// number.
#include <cstdint>
#include <string>
#include <string_view>

namespace webrtc {

// Snake case over user-perceived characters with Unicode case rules: "USB2.0 Mic" gives
// "usb_2.0_mic", "HDMIOutput" gives "hdmi_output".
std::string snake_case(std::string_view utf8);

std::string number_text(std::uint32_t n); // at least six digits, zero-padded
std::string track_id_for(std::string_view device_name, std::uint32_t n);
std::string stream_id_for(std::uint32_t n);

} // namespace webrtc
