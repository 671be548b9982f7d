#pragma once
// Tar archives written byte by byte, so tests can hold every entry a tar
// writer would refuse to make: links, devices, "..", absolute names.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tolvarin::test {

class TarBuilder {
 public:
  // typeflag: '0' file, '5' folder, '1' hard link, '2' symbolic link,
  // '3' character device, '6' FIFO, ...
  TarBuilder& entry(std::string_view name, char typeflag, std::string_view data = {}, std::string_view link = {}) {
    if (name.size() >= 100) {
      // GNU long-name record, then the entry with a cut name.
      std::string long_name(name);
      long_name.push_back('\0');
      header("././@LongLink", 'L', long_name.size(), {});
      body(long_name);
      header(name.substr(0, 99), typeflag, data.size(), link);
    } else {
      header(name, typeflag, data.size(), link);
    }
    body(data);
    return *this;
  }
  TarBuilder& folder(std::string_view name) { return entry(name, '5'); }
  TarBuilder& file(std::string_view name, std::string_view data) { return entry(name, '0', data); }

  std::vector<std::uint8_t> finish() {
    bytes_.resize(bytes_.size() + 1024, 0);
    return bytes_;
  }

 private:
  void header(std::string_view name, char typeflag, std::size_t size, std::string_view link) {
    std::uint8_t h[512] = {};
    std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = static_cast<std::uint8_t>(typeflag);
    std::memcpy(h + 157, link.data(), std::min<std::size_t>(link.size(), 100));
    std::memcpy(h + 257, "ustar  ", 8);  // GNU magic and version
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (std::uint8_t b : h) sum += b;
    std::snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", sum);
    bytes_.insert(bytes_.end(), h, h + 512);
  }
  void body(std::string_view data) {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    bytes_.resize((bytes_.size() + 511) / 512 * 512, 0);
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace tolvarin::test
