// port_posix.cpp: not written yet.
