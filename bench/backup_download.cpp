// The memory a backup download takes: 1 GiB (or the size given) streamed by
// the backup-service stand-in into its staging file, against what the
// process held before; and the answer of a peer announcing 60 GiB for a
// snapshot listed at that size, which is refused before any byte is kept.
//
// Memory is the peak resident size during the transfer (the kernel's
// high-water mark, reset before it) minus the resident size at its start; it
// counts the stand-in's side as well, which runs in this process. Goal: the
// extra memory stays within a few MiB whatever the size (flat).
//
//   bench_backup_download [MiB]      (default 1024)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "memory.h"
#include "services/backup/remote_client.h"
#include "standins/account_standin.h"
#include "standins/backup_service_standin.h"
#include "support/temp_dir.h"
#include "util/sha256.h"

namespace {

using namespace tolvarin;
using Clock = std::chrono::steady_clock;

using bench::reset_peak;
using bench::status_kib;

// The digest of the stand-in's pattern body of `size` bytes.
std::string pattern_digest(std::uint64_t size) {
  const std::string_view block = standins::pattern_block();
  util::Sha256 digest;
  for (std::uint64_t done = 0; done < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
    digest.update(block.substr(0, n));
    done += n;
  }
  return digest.hex();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t size = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  test::TempDir dir;
  standins::AccountStandin account;
  standins::BackupServiceStandin service(account);
  if (!account.start() || !service.start()) return 1;
  auto client = backup::backup_http_client(service.base_url(), nullptr);
  if (!client) return 1;
  const std::string expected = pattern_digest(size);

  service.server().script({standins::Reply{.path = "/objects/big", .pattern_bytes = size}});
  reset_peak();
  const long before = status_kib("VmRSS");
  const auto start = Clock::now();
  auto got = backup::get_blob(*client, service.base_url() + "/objects/big", dir / "download.tlbackup", size);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long extra = status_kib("VmHWM") - before;
  if (!got || *got != expected) {
    std::fprintf(stderr, "download failed: %s\n", got ? "digest differs" : got.error().c_str());
    return 1;
  }
  std::printf(
      "streamed %.0f MiB in %.2f s: extra memory %.1f MiB (resident before %.1f MiB)  goal flat (< 16 MiB): %s\n",
      static_cast<double>(size) / 1048576, seconds, static_cast<double>(extra) / 1024,
      static_cast<double>(before) / 1024, extra < 16 * 1024 ? "met" : "MISSED");

  service.server().script(
      {standins::Reply{.body = std::string(4096, 'x'), .path = "/objects/huge", .announced_length = 64424509440}});
  reset_peak();
  const long before_huge = status_kib("VmRSS");
  auto huge = backup::get_blob(*client, service.base_url() + "/objects/huge", dir / "huge.tlbackup", size);
  const long extra_huge = status_kib("VmHWM") - before_huge;
  std::printf("announced 60 GiB for a snapshot listed at %.0f MiB: %s; extra memory %.1f MiB\n",
              static_cast<double>(size) / 1048576, huge ? "ACCEPTED" : huge.error().c_str(),
              static_cast<double>(extra_huge) / 1024);
  service.stop();
  account.stop();
  return 0;
}
