// Still pictures of a clip: single frames and the contact sheet.
#pragma once

#include <string>

#include "clip.h"
#include "options.h"

// Checks that folder exists (creating it when missing) and that a file can be made in it.
// Returns false with a one-line error otherwise.
bool prepare_output_folder(const std::string &folder, std::string &error);

// Checks that every time of opts.at_times lies within the clip. Returns false with a one-line
// error.
bool check_frame_times(const Clip &clip, const Options &opts, std::string &error);

// Writes the pictures at opts.at_times into opts.frames_dir as frame_<seconds>s.png, named by the
// time of the frame each one holds, with their alpha channel. Returns false with a one-line error.
bool write_frames(Clip &clip, const Options &opts, std::string &error);

// Writes opts.sheet_count frames spread evenly across the clip into one PNG, each over a
// checkerboard and labelled with its time. Returns false with a one-line error.
bool write_sheet(Clip &clip, const Options &opts, std::string &error);
