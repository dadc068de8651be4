// port_search_linux.cpp: not written yet.
