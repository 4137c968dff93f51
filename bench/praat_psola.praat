# PSOLA resynthesis with Praat, for the transform benchmark.
#
#   praat --run praat_psola.praat IN.wav OUT.wav PITCH_FORMULA DURATION_FACTOR
#
# PITCH_FORMULA is a PitchTier formula over the analysed pitch points ("self" keeps
# the pitch, "self * 1.189" raises it by three semitones, a formula of x sets a
# target curve); DURATION_FACTOR lengthens (> 1) or shortens (< 1) the sound.
form PSOLA
  sentence infile
  sentence outfile
  sentence pitch_formula self
  real duration_factor 1
endform

sound = Read from file: infile$
total = Get total duration
manipulation = To Manipulation: 0.01, 50, 650

pitch = Extract pitch tier
Formula: pitch_formula$
selectObject: manipulation, pitch
Replace pitch tier

if duration_factor <> 1
  duration = Create DurationTier: "duration", 0, total
  Add point: 0, duration_factor
  selectObject: manipulation, duration
  Replace duration tier
endif

selectObject: manipulation
result = Get resynthesis (overlap-add)
Save as WAV file: outfile$
