#pragma once
// The embedding model's files in the local cache ("models" in the
// application data folder), fetched once from the model hub.
//
// The cache holds, per repository and revision, the model file, its
// vocabulary and a manifest of their sizes and SHA-256 digests written once
// both were downloaded and checked. Every load checks the files against that
// manifest again, so a truncated or altered file is fetched anew rather than
// loaded. Downloads are checked against the digests the hub publishes for the
// revision (the SHA-256 of large files, the git object id of small ones)
// before they enter the cache.
//
// The hub is https://huggingface.co unless TOLVARIN_MODEL_HUB_URL names
// another; plain http is accepted only for a hub on this machine (tests).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace tolvarin::ai {

inline constexpr std::string_view kDefaultModelHub = "https://huggingface.co";

// How every error of a hub that could not be reached begins (no network, a
// name that does not resolve, a refused connection, a hub that says it is
// unavailable for now): the model may come later, nothing is wrong here.
inline constexpr std::string_view kHubUnreachable = "model hub unreachable: ";

struct ModelSource {
  std::string hub_url;
  std::string repository = "sentence-transformers/all-MiniLM-L6-v2";
  std::string revision = "main";
  std::string model_file = "onnx/model.onnx";
  std::string vocabulary_file = "vocab.txt";
};

// The source of the model: the pinned repository on the hub named by the
// environment (or the default hub).
[[nodiscard]] ModelSource default_model_source();

struct ModelFiles {
  std::filesystem::path model;
  std::filesystem::path vocabulary;
  // 11 hexadecimal digits of a digest over both files' digests: the
  // identity of this exact model, written beside every embedding it makes.
  std::string fingerprint;
};

// The checked files, fetching them first when the cache lacks them or holds
// files that no longer match its manifest. Errors are plain sentences (the
// hub's status, a digest mismatch, a file-system error); `stop` aborts a
// download in progress.
[[nodiscard]] std::expected<ModelFiles, std::string> ensure_model_files(const std::filesystem::path& cache_dir,
                                                                        const ModelSource& source,
                                                                        std::stop_token stop = {});

// The folder of one repository and revision inside the cache.
[[nodiscard]] std::filesystem::path model_folder(const std::filesystem::path& cache_dir, const ModelSource& source);

}  // namespace tolvarin::ai
