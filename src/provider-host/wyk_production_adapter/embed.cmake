qor_embed(TARGET ${target} NAME known_packages_json FILE src/provider-host/wyk_production_adapter/data/known-packages.json)
