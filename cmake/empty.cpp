// The shared library's code all comes from velkan_core, linked whole.
