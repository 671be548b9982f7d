// Reading JSON objects of many members, as a hostile command argument or a
// service's answer makes them: the time must grow with the length of the
// text, not with its square. An object of 200,000 members (20 times 10,000)
// must take at most 25 times as long as one of 10,000. And signing in with
// the password against an identity server whose token answer carries 80,000
// members besides the tokens must stay well under a second.
//
//   bench_json_read
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "services/auth_http/account.h"
#include "services/auth_http/account_files.h"
#include "services/auth_http/login.h"
#include "standins/account_standin.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace {

using namespace tolvarin;

constexpr const char* kEmail = "claire.martin@example.org";
constexpr const char* kPassword = "Correct-Horse-Battery-42";

// `count` members "m<i>": <last digit of i>, comma-separated, without the
// braces. The names have seven digits, so that the text's length grows with
// the number of members exactly.
std::string members(std::size_t count) {
  std::string out;
  out.reserve(count * 12);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    const std::string digits = std::to_string(i);
    out += "\"m";
    out.append(7 - std::min<std::size_t>(digits.size(), 7), '0');
    out += digits;
    out += "\":";
    out += static_cast<char>('0' + i % 10);
  }
  return out;
}

// A command's arguments of `range(0)` members, read as the bridge reads
// them: parsed, handed to the command, one argument taken, freed.
void BM_ReadArgumentObject(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::string text = "{";
  text += members(count);
  text += R"(,"path":"/tmp/x"})";
  for (auto _ : state) {
    auto parsed = json::parse(text);
    if (!parsed) {
      state.SkipWithError("the text did not parse");
      break;
    }
    json::Args args("import_file", std::move(*parsed));
    auto path = args.required<std::string>("path");
    benchmark::DoNotOptimize(path);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ReadArgumentObject)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

// The whole password sign-in (token request, token answer read, tokens
// stored, profile fetched) against the account stand-in, whose token answer
// carries `range(0)` members besides the tokens.
void BM_LoginWithPassword(benchmark::State& state) {
  const auto extra = static_cast<std::size_t>(state.range(0));
  test::TempDir dir;
  standins::AccountStandin standin;
  if (!standin.start()) {
    state.SkipWithError("the account stand-in did not start");
    return;
  }
  standin.add_user({kEmail, kPassword});
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const auto& [name, value] : standin.environment()) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
  env.push_back(std::make_unique<test::ScopedEnv>("DESKTOP_CLIENT_ID", std::nullopt));
  env.push_back(std::make_unique<test::ScopedEnv>("DESKTOP_REDIRECT_URI", std::nullopt));
  auto files = std::make_shared<auth_http::AccountFiles>(dir.path() / "pro.tolvarin");
  auth_http::Account account(auth_http::ServiceEndpoints{standin.base_url(), standin.base_url()}, "0.3.2", files,
                             nullptr);
  const std::string padding = members(extra);

  for (auto _ : state) {
    state.PauseTiming();
    // Real tokens of the stand-in, so that the profile request after the
    // sign-in is answered.
    auto pair = standin.tokens().issue(kEmail, std::chrono::seconds(3600));
    std::string body = "{\"token_type\":\"Bearer\"," + padding + ",\"access_token\":\"" + pair.access_token +
                       "\",\"expires_in\":3600,\"refresh_token\":\"" + pair.refresh_token + "\"}";
    standin.server().reset();
    standin.server().script({standins::Reply{
        .status = 200, .body = std::move(body), .path = "/realms/tolvarin/protocol/openid-connect/token"}});
    state.ResumeTiming();

    auto signed_in = auth_http::oauth_password_grant(account, kEmail, kPassword);
    if (!signed_in) {
      state.SkipWithError(signed_in.error().text().c_str());
      break;
    }
  }
  state.counters["members"] = static_cast<double>(extra);
}
BENCHMARK(BM_LoginWithPassword)->Arg(10'000)->Arg(80'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
