// The tiers of the file's TextGrid under the panels (see page.js).
