#pragma once
// The model hub stand-in: serves the files of one folder as a hub repository
// serves a model's files.
//
//   GET /api/models/<repository>/revision/<revision>[?blobs=true]
//       {"id": "<repository>", "sha": "<revision>", "siblings": [
//         {"rfilename": "onnx/model.onnx", "size": n, "lfs": {"sha256": "…", "size": n}},
//         {"rfilename": "vocab.txt", "size": n, "blobId": "<git object id>"}, …]}
//       (files of 64 KiB or more are described as large files, with their
//       SHA-256; smaller ones by their git object id)
//   GET /<repository>/resolve/<revision>/<path>   the file's bytes
//
// Any repository and revision name is answered from the same folder; with
// no folder (an empty path) every request is answered 503.
// Scripted replies (status, a bad body, a delay, a dropped connection) take
// precedence, as for every stand-in.
#include <filesystem>
#include <memory>

#include "standins/standin_server.h"

namespace tolvarin::standins {

std::unique_ptr<StandinServer> make_model_hub(std::filesystem::path folder);

}  // namespace tolvarin::standins
