#pragma once
// The vendor pages a plan points the user to. The hosts and the mirror
// source's word enter the plan digest, so they are fixed here, in one place,
// and never change between builds of one release.

#include <optional>
#include <string>
#include <string_view>

#include "orchestrator/deployment/intent.h"

namespace qor::orchestrator {

struct DeploymentSiteConstants {
  std::string_view steam_store;
  std::string_view pico_site;
  std::string_view unity_docs;
  std::string_view unity_main;
  std::string_view mirror_source_word;  // the word of EditorSource::mirror
};

inline constexpr DeploymentSiteConstants DEPLOYMENT_SITES{
    "store.steampowered.com",
    "www.picoxr.com",
    "docs.unity.com",
    "unity.com",
    "china_mirror",
};

// The https address of a component's official page; none for a word that is
// not one of the eight plan components. The PICO page depends on the region.
std::optional<std::string> official_page(std::string_view component, std::optional<PicoInstallRegion> region);

}  // namespace qor::orchestrator
