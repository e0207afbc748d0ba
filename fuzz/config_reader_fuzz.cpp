// The configuration reader on any bytes: no crash, a message with every rejection, and a
// configuration that, once written, reads back to the same text.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "store/config_reader.hpp"
#include "store/config_writer.hpp"

using planomat::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  planomat::Result<planomat::Config> config = planomat::readConfig(text);
  if (!config) {
    check(!config.error().message.empty(), "a rejection carries a message");
    return 0;
  }
  std::string written = planomat::writeConfig(*config);
  planomat::Result<planomat::Config> reread = planomat::readConfig(written);
  check(reread.has_value(), "the written configuration reads back");
  check(planomat::writeConfig(*reread) == written, "reading back changes nothing");
  return 0;
}
