library(testthat)
library(Ferrolune)

test_check("Ferrolune")
