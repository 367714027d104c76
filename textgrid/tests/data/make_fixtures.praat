# Writes the TextGrid fixtures of the textgrid tests into the folder given, as Praat writes them:
#   praat --run make_fixtures.praat FOLDER
# One annotation (interval tiers, a point tier, an empty point tier; a quote, a line break,
# times that need 15, 16 and 17 digits) in both text forms: once with ASCII labels (Praat
# writes ASCII), once with non-ASCII ones (UTF-16 by Praat's default, UTF-8 when the text
# writing preference says so), and once with Latin-1 labels under the Latin-1 preference.
# The preference is set back to Praat's default at the end.
form Fixtures
  sentence folder .
endform
folder$ = folder$ + "/"

tg = Create TextGrid: 0, 2.5, "words phones tones marks", "tones marks"
Insert boundary: 1, 0.1 + 0.2
Insert boundary: 1, 1/3
Insert boundary: 1, 1.25
Insert boundary: 1, 2.1
Set interval text: 1, 2, "say ""hi"""
Set interval text: 1, 3, "two" + newline$ + "lines"
Set interval text: 1, 4, "end"
Insert boundary: 2, 0.30000000000000004
Insert boundary: 2, 0.7
Insert boundary: 2, 0.00001
Set interval text: 2, 1, "sil"
Set interval text: 2, 3, "s"
Set interval text: 2, 4, "eI"
Insert point: 3, 0.5, "H*"
Insert point: 3, 1.75, "L-%"
Insert point: 3, 12345.678 / 10000, """"

Text writing preferences: "try ASCII, then UTF-16"
Save as text file: folder$ + "praat_long_ascii.TextGrid"
Save as short text file: folder$ + "praat_short_ascii.TextGrid"

Set tier name: 1, "Wörter"
Set interval text: 1, 4, "café"
Set interval text: 2, 3, "ʃ"
Set interval text: 2, 4, "eɪ"
Set point text: 3, 2, "日本語"
Insert point: 4, 2, "😀"
Save as text file: folder$ + "praat_long_utf16.TextGrid"
Save as short text file: folder$ + "praat_short_utf16.TextGrid"
Text writing preferences: "UTF-8"
Save as text file: folder$ + "praat_long_utf8.TextGrid"
Save as short text file: folder$ + "praat_short_utf8.TextGrid"

Set interval text: 2, 3, "ß"
Set interval text: 2, 4, "æ"
Set point text: 3, 2, "ñ"
Remove point: 4, 1
Text writing preferences: "try ISO Latin-1, then UTF-16"
Save as text file: folder$ + "praat_long_latin1.TextGrid"

Text writing preferences: "try ASCII, then UTF-16"
