// Commands the page already calls that this core does not answer yet: the
// core refuses them with "Command <name> not found" and the screens carry on
// without them. Their arguments are typed here by hand, their results are not
// known yet. When the core gains one of them it appears in contract.gen.ts
// and must leave this list: a name in both does not compile (see client.ts).
export interface PlannedCommands {
}
