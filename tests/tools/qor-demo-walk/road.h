#pragma once
// The demo's road from a purchase to an uploaded avatar, through one
// qor_wyk_provider: the library page and the download a desktop shell would
// hand in, the library view, a production line (prepare, plan, assemble,
// preview), a recipe saved and applied, the turntable, the release state and
// the upload, and the material road of the production. family importing the
// outfit into a Unity project.

#include <filesystem>
#include <string>

#include "session.h"

namespace qor::demo {

// What the walk was given: the folders it laid out before the provider
// started (see main.cpp).
struct RoadPlaces {
  std::filesystem::path root;            // the run's folder
  std::filesystem::path library_page;    // the marketplace library page, as fetched
  std::filesystem::path bought_zip;      // the ZIP download, as the marketplace serves it
  std::filesystem::path staging;         // where the shell stages downloads (downloads-staging)
  std::filesystem::path editor;          // the installed stand-in editor
  std::filesystem::path material_project;  // the Unity project of the production. road
};

// The product of the library page and its one download.
inline constexpr int kProduct = 4711;
inline constexpr int kDownloadable = 47110;
inline constexpr const char* kProductTitle = "Kitsune avatar with shirt";
inline constexpr const char* kZipName = "Kitsune-set.zip";

// The library page listing the product and its download, as the marketplace
// serves it.
std::string library_page_html();

// Walks the road; every step prints its line. Throws StepFailed at the first
// step that fails.
void walk_road(Session& s, const RoadPlaces& places);

}  // namespace qor::demo
