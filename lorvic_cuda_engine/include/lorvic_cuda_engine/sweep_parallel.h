// placeholder: parallel_map_ordinals lands with the sweep module
#pragma once
