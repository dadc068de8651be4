// port_map.cpp: not written yet.
