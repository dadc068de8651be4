// store_file.cpp: not written yet.
