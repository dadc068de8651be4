// config_home_posix.cpp: not written yet.
