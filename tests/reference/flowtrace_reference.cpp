// placeholder until the transcription lands
