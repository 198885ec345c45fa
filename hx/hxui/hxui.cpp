// hxui: the asynchronous HTTP facility.
