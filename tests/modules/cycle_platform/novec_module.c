/* A loadable ".so.2" file that exports neither machinevec nor storagevec. */
int cyc_not_a_vector = 1;
