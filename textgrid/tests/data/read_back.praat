# Reads every NAME.TextGrid in the folder given and saves it again as Praat's text file
# NAME.back, in Praat's default encoding:
#   praat --run read_back.praat FOLDER
form Read back
  sentence folder .
endform
Text writing preferences: "try ASCII, then UTF-16"
list = Create Strings as file list: "list", folder$ + "/*.TextGrid"
n = Get number of strings
for i to n
  selectObject: list
  name$ = Get string: i
  grid = Read from file: folder$ + "/" + name$
  Save as text file: folder$ + "/" + (name$ - ".TextGrid") + ".back"
  removeObject: grid
endfor
