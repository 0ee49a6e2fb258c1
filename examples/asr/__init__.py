"""The pieces of the example speech-recognition pipeline (examples/pipeline.py):
corpus synthesis, language, features, monophone training, decoding and scoring,
all through `_zemba`."""
