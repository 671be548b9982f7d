#pragma once
// Tar archives written byte by byte, so tests can hold every entry a tar
// writer would refuse to make: links, devices, "..", absolute names.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvarin::test {

class TarBuilder {
 public:
  // typeflag: '0' file, '5' folder, '1' hard link, '2' symbolic link,
  // '3' character device, '6' FIFO, '7' contiguous file, ...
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
  // An old GNU sparse file: `data` stored once, placed at `offset` of a file
  // of `offset` + data.size() bytes.
  TarBuilder& sparse(std::string_view name, std::uint64_t offset, std::string_view data) {
    header(name, 'S', data.size(), {}, [&](std::uint8_t* h) {
      octal(h + 386, offset);
      octal(h + 398, data.size());
      octal(h + 483, offset + data.size());
    });
    body(data);
    return *this;
  }
  TarBuilder& file(std::string_view name, std::string_view data) { return entry(name, '0', data); }
  // A POSIX extended header ('x': of the entry that follows; 'g': global),
  // each record "<length> <key>=<value>\n".
  TarBuilder& extended(std::initializer_list<std::pair<std::string_view, std::string_view>> records,
                       char typeflag = 'x') {
    std::string text;
    for (const auto& [key, value] : records) {
      const std::size_t rest = 1 + key.size() + 1 + value.size() + 1;  // " key=value\n"
      std::size_t length = rest + 1;
      while (std::to_string(length).size() + rest != length) ++length;
      text += std::to_string(length) + " " + std::string(key) + "=" + std::string(value) + "\n";
    }
    header("././@PaxHeader", typeflag, text.size(), {});
    body(text);
    return *this;
  }

  std::vector<std::uint8_t> finish() {
    bytes_.resize(bytes_.size() + 1024, 0);
    return bytes_;
  }

 private:
  // An eleven-digit octal field (values below 8 GiB) and its NUL.
  static void octal(std::uint8_t* field, std::uint64_t value) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%011llo", static_cast<unsigned long long>(value));
    std::memcpy(field, digits, 12);
  }

  template <class Extra = void (*)(std::uint8_t*)>
  void header(
      std::string_view name, char typeflag, std::size_t size, std::string_view link,
      Extra extra = [](std::uint8_t*) {}) {
    std::uint8_t h[512] = {};
    // Copied with copy_n: an empty view may hold no pointer, which memcpy may not be given.
    std::copy_n(name.data(), std::min<std::size_t>(name.size(), 100), h);
    std::snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    std::snprintf(reinterpret_cast<char*>(h + 108), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 116), 8, "%07o", 0);
    std::snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(reinterpret_cast<char*>(h + 136), 12, "%011o", 0);
    h[156] = static_cast<std::uint8_t>(typeflag);
    std::copy_n(link.data(), std::min<std::size_t>(link.size(), 100), h + 157);
    std::memcpy(h + 257, "ustar  ", 8);  // GNU magic and version
    extra(h);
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
