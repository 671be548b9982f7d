#pragma once
// The update server stand-in: publishes the files of one folder under
// "/tolvarin-downloads/", as the maker's download host does:
//
//   GET /tolvarin-downloads/latest.json   the manifest (folder/latest.json)
//   GET /tolvarin-downloads/<name>        a package (folder/<name>)
//
// Tests write the manifest, the package and its signature into the folder;
// a missing file answers 404. Scripted replies (an error status, a bad body,
// a connection dropped in the middle of a package) take precedence.
#include <filesystem>
#include <memory>

#include "standins/standin_server.h"

namespace tolvarin::standins {

std::unique_ptr<StandinServer> make_update_server(std::filesystem::path folder);

}  // namespace tolvarin::standins
