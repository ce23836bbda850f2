# install(EXPORT) and the package config come here.
