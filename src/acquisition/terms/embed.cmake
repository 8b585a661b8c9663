qor_embed(TARGET ${target} NAME vn3_vocabulary_json FILE src/acquisition/terms/data/vn3-vocabulary.json)
qor_embed(TARGET ${target} NAME terms_presets_json FILE src/acquisition/terms/data/terms-presets.json)
